#pragma once
// The compute-call protocol shared by every batch entry point: convert, size
// and create the result with the interpreter lock held, take or make the
// control, release the lock, run, re-acquire (also on exceptions), return.
// Below it, the helpers that bind a calculator, an options class or a batch
// function with it, so that a family's binding file spells only what its
// interface adds.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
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
// leaves unwritten must never expose uninitialised memory. numpy.zeros takes
// its memory from calloc, so a large result costs no page touching up front.
inline py::array_t<double> zeroed_result(const std::vector<std::int64_t>& shape) {
    py::tuple dims(shape.size());
    for (std::size_t d = 0; d < shape.size(); ++d) dims[d] = py::int_(shape[d]);
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> zeros;
    py::object& fn = zeros
                         .call_once_and_store_result(
                             [] { return py::module_::import("numpy").attr("zeros"); })
                         .get_stored();
    return py::array_t<double>::ensure(fn(dims, py::dtype::of<double>()));
}

// Runs `work(out, control)` with the interpreter lock released. `work` must
// not touch Python objects. The call's reference to the control outlives the
// work even if Python drops its own.
template <class Work>
py::array_t<double> run_compute(const std::vector<std::int64_t>& shape, ControlPtr control, Work&& work) {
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
// pointer and None is refused here, named after the family as its other
// refusals are. The options are copied.
template <class Calculator, class Options>
auto init_from_options(const char* family) {
    return py::init([family](const Options* options) {
        if (options == nullptr)
            throw py::cast_error(std::string(family) + " calculator options must not be None");
        return std::make_unique<Calculator>(*options);
    });
}

// Default argument spelling shared by every compute signature.
inline py::arg_v control_arg() { return py::arg("control") = py::none(); }

// ---- Registration in two phases --------------------------------------------
// A signature names a class by its Python name only if the class object exists
// when the signature is made. The module body therefore first creates every
// attribute in namespace order and only then adds the members of the classes:
// a binder creates its attribute and returns the work left for the second
// phase (nothing for a function).
using Members = std::function<void()>;

template <class Calculator>
using CalculatorClass = py::class_<Calculator, std::unique_ptr<Calculator>>;
template <class Options>
using OptionsClass = py::class_<Options>;

// The compute arguments a calculator family adds after `control`: their C++
// types and their Python names with defaults, e.g.
// compute_extras<bool>(py::arg("inner_average") = true).
template <class Types, class Names>
struct ComputeExtras;
template <class... Extra, class... Names>
struct ComputeExtras<std::tuple<Extra...>, std::tuple<Names...>> {
    std::tuple<Names...> names;
};
template <class... Extra, class... Names>
ComputeExtras<std::tuple<Extra...>, std::tuple<Names...>> compute_extras(Names... names) {
    return {std::tuple<Names...>(std::move(names)...)};
}
using NoComputeExtras = ComputeExtras<std::tuple<>, std::tuple<>>;

// For a family without read-only properties beyond feature_count and species.
struct NoExtraProperties {
    template <class Class>
    void operator()(Class&) const {}
};

// compute(numbers, positions, cells, pbc, offsets, control=None, extra...):
// result_shape(batch, extra...) sizes the zeroed result with the lock held,
// compute(batch, out, control, extra...) fills it with the lock released.
template <class Calculator, class... Extra, class... Names>
void def_calculator_compute(CalculatorClass<Calculator>& cls,
                            const ComputeExtras<std::tuple<Extra...>, std::tuple<Names...>>& extras) {
    std::apply(
        [&cls](const Names&... names) {
            cls.def(
                "compute",
                [](Calculator& self, const Int32Array& numbers, const DoubleArray& positions,
                   const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
                   ControlPtr control, Extra... extra) {
                    const StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
                    return run_compute(
                        self.result_shape(b, extra...), std::move(control),
                        [&](double* out, const ControlPtr& ctl) { self.compute(b, out, ctl, extra...); });
                },
                py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
                py::arg("offsets"), control_arg(), names...);
        },
        extras.names);
}

// A calculator class with the members every calculator has, in the order of
// the interface: the constructor from its options, feature_count, species,
// then the family's own read-only properties (`properties(cls)`), close,
// closed and compute (with `extras`). `family` is the name the family's
// messages begin with ("SOAP", "QUORL-MLFF").
template <class Calculator, class Options, class Properties = NoExtraProperties,
          class Extras = NoComputeExtras>
Members bind_calculator_class(py::module_& m, const char* name, const char* family,
                              Properties properties = {}, Extras extras = {}) {
    CalculatorClass<Calculator> cls(m, name);
    return [cls, family, properties, extras]() mutable {
        cls.def(init_from_options<Calculator, Options>(family))
            .def_property_readonly("feature_count", &Calculator::feature_count)
            .def_property_readonly(
                "species", [](const Calculator& c) -> std::vector<std::int32_t> { return c.species(); });
        properties(cls);
        cls.def("close", &Calculator::close).def("closed", &Calculator::closed);
        def_calculator_compute(cls, extras);
    };
}

// One read/write property of an options class, named as its field.
template <class Options, class T>
struct Field {
    const char* name;
    T Options::*member;
};
template <class Options, class T>
Field<Options, T> field(const char* name, T Options::*member) {
    return {name, member};
}

// An options class: a constructor without arguments, then one read/write
// property per field, given in declaration order.
template <class Options, class... T>
Members bind_options_class(py::module_& m, const char* name, Field<Options, T>... fields) {
    OptionsClass<Options> cls(m, name);
    return [cls, fields...]() mutable {
        cls.def(py::init<>());
        (cls.def_readwrite(fields.name, fields.member), ...);
    };
}

// A module function name(numbers, positions, cells, pbc, offsets, before...,
// control, after...): the parameters around `control` have the C++ types of
// the tuples `Before` and `After`, and `names` spells all of them in Python
// order, control_arg() included. shape(batch, before..., after...) sizes the
// zeroed result with the lock held; work(batch, before..., after..., out,
// control) fills it with the lock released.
template <class Before, class After>
struct BatchFunction;
template <class... Before, class... After>
struct BatchFunction<std::tuple<Before...>, std::tuple<After...>> {
    template <class Shape, class Work, class... Names>
    static void def(py::module_& m, const char* name, Shape shape, Work work, Names&&... names) {
        m.def(
            name,
            [shape, work](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                          const Int32Array& pbc, const Int64Array& offsets, Before... before,
                          ControlPtr control, After... after) {
                const StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
                return run_compute(
                    shape(b, before..., after...), std::move(control),
                    [&](double* out, const ControlPtr& ctl) { work(b, before..., after..., out, ctl); });
            },
            py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
            std::forward<Names>(names)...);
    }
};

// The usual form, with `control` last: the parameters after the arrays have
// the C++ types `Params...`; `names` spells them, without the control.
template <class... Params, class Shape, class Work, class... Names>
void def_batch_function(py::module_& m, const char* name, Shape shape, Work work, Names&&... names) {
    BatchFunction<std::tuple<Params...>, std::tuple<>>::def(m, name, std::move(shape), std::move(work),
                                                            std::forward<Names>(names)..., control_arg());
}

}  // namespace nimbrel::binding
