#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "calculators/acsf/acsf_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

void bind_acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator, std::unique_ptr<AcsfCalculator>>(m, "AcsfCalculator")
        .def(init_from_options<AcsfCalculator, AcsfOptions>())
        .def_property_readonly("feature_count", &AcsfCalculator::feature_count)
        .def_property_readonly("species", [](const AcsfCalculator& c) { return c.species(); })
        .def("close", &AcsfCalculator::close)
        .def("closed", &AcsfCalculator::closed)
        .def(
            "compute",
            [](AcsfCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               ControlPtr control) {
                StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
                return run_compute(self.result_shape(b), std::move(control),
                                   [&](double* out, const ControlPtr& ctl) { self.compute(b, out, ctl); });
            },
            py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
            py::arg("offsets"), control_arg());
}

void bind_acsf_options(py::module_& m) {
    py::class_<AcsfOptions>(m, "AcsfOptions")
        .def(py::init<>())
        .def_readwrite("species", &AcsfOptions::species)
        .def_readwrite("r_cut", &AcsfOptions::r_cut)
        .def_readwrite("g2_params", &AcsfOptions::g2_params)
        .def_readwrite("g3_params", &AcsfOptions::g3_params)
        .def_readwrite("g4_params", &AcsfOptions::g4_params)
        .def_readwrite("g5_params", &AcsfOptions::g5_params)
        .def_readwrite("n_g2", &AcsfOptions::n_g2)
        .def_readwrite("n_g3", &AcsfOptions::n_g3)
        .def_readwrite("n_g4", &AcsfOptions::n_g4)
        .def_readwrite("n_g5", &AcsfOptions::n_g5)
        .def_readwrite("num_threads", &AcsfOptions::num_threads);
}

}  // namespace nimbrel::binding
