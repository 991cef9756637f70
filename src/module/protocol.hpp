#pragma once
// The compute-call protocol shared by every batch entry point: convert, size
// and create the result with the interpreter lock held, take or make the
// control, release the lock, run, re-acquire (also on exceptions), return.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel::binding {

namespace py = pybind11;

constexpr int kForce = py::array::c_style | py::array::forcecast;
using Int32Array = py::array_t<std::int32_t, kForce>;
using Int64Array = py::array_t<std::int64_t, kForce>;
using DoubleArray = py::array_t<double, kForce>;

template <class T>
ArrayRef<T> array_ref(const py::array_t<T, kForce>& a) {
    ArrayRef<T> r;
    r.data = a.data();
    r.ndim = a.ndim();
    for (int d = 0; d < 3 && d < r.ndim; ++d) r.shape[d] = static_cast<std::int64_t>(a.shape(d));
    return r;
}

inline StructureBatch batch_from(const Int32Array& numbers, const DoubleArray& positions,
                                 const DoubleArray& cells, const Int32Array& pbc,
                                 const Int64Array& offsets) {
    return structure_batch_from_arrays(array_ref(numbers), array_ref(positions), array_ref(cells),
                                       array_ref(pbc), array_ref(offsets));
}

// A float64 C-ordered array whose every element is zero: rows an entry point
// leaves unwritten must never expose uninitialised memory.
inline py::array_t<double> zeroed_result(const std::vector<std::int64_t>& shape) {
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    py::array_t<double> result(dims);
    if (result.size() > 0) std::memset(result.mutable_data(), 0, sizeof(double) * result.size());
    return result;
}

// Runs `work(out, control)` with the interpreter lock released. `work` must
// not touch Python objects. The call's reference to the control outlives the
// work even if Python drops its own.
template <class Work>
py::array_t<double> run_compute(const std::vector<std::int64_t>& shape, ControlPtr control,
                                Work&& work) {
    py::array_t<double> result = zeroed_result(shape);
    double* out = result.mutable_data();
    ControlPtr ctl = control ? std::move(control) : std::make_shared<ComputeControl>();
    {
        py::gil_scoped_release release;
        work(out, ctl);
    }
    return result;
}

// Constructor of a calculator from its options object (one positional
// argument without a keyword name). pybind11 3 reports a failed reference
// cast as a missing overload, a TypeError, so None would never reach Python
// as the RuntimeError the interface promises; the options therefore arrive by
// pointer and None is refused here. The options are copied.
template <class Calculator, class Options>
auto init_from_options() {
    return py::init([](const Options* options) {
        if (options == nullptr) throw py::cast_error("");
        return std::make_unique<Calculator>(*options);
    });
}

// Default argument spelling shared by every compute signature.
inline py::arg_v control_arg() { return py::arg("control") = py::none(); }

}  // namespace nimbrel::binding
