#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "calculators/soap/soap_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

void bind_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator, std::unique_ptr<SoapCalculator>>(m, "SoapCalculator")
        .def(init_from_options<SoapCalculator, SoapOptions>())
        .def_property_readonly("feature_count", &SoapCalculator::feature_count)
        .def_property_readonly("species", &SoapCalculator::species)
        .def("close", &SoapCalculator::close)
        .def("closed", &SoapCalculator::closed)
        .def(
            "compute",
            [](SoapCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               ControlPtr control, std::int32_t /*num_threads*/, bool inner_average, bool outer_average) {
                StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
                return run_compute(self.result_shape(b, inner_average, outer_average), std::move(control),
                                   [&](double* out, const ControlPtr& ctl) {
                                       self.compute(b, out, ctl, inner_average, outer_average);
                                   });
            },
            py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
            control_arg(), py::arg("num_threads") = 0, py::arg("inner_average") = true,
            py::arg("outer_average") = false);
}

void bind_soap_options(py::module_& m) {
    py::class_<SoapOptions>(m, "SoapOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapOptions::species)
        .def_readwrite("r_cut", &SoapOptions::r_cut)
        .def_readwrite("n_max", &SoapOptions::n_max)
        .def_readwrite("l_max", &SoapOptions::l_max)
        .def_readwrite("sigma", &SoapOptions::sigma)
        .def_readwrite("radial_basis", &SoapOptions::radial_basis)
        .def_readwrite("alphas", &SoapOptions::alphas)
        .def_readwrite("betas", &SoapOptions::betas)
        .def_readwrite("radial_grid", &SoapOptions::radial_grid)
        .def_readwrite("radial_weights", &SoapOptions::radial_weights)
        .def_readwrite("radial_values", &SoapOptions::radial_values)
        .def_readwrite("weighting_function", &SoapOptions::weighting_function)
        .def_readwrite("weighting_has_w0", &SoapOptions::weighting_has_w0)
        .def_readwrite("weighting_has_function", &SoapOptions::weighting_has_function)
        .def_readwrite("weighting_r0", &SoapOptions::weighting_r0)
        .def_readwrite("weighting_c", &SoapOptions::weighting_c)
        .def_readwrite("weighting_d", &SoapOptions::weighting_d)
        .def_readwrite("weighting_m", &SoapOptions::weighting_m)
        .def_readwrite("weighting_threshold", &SoapOptions::weighting_threshold)
        .def_readwrite("weighting_w0", &SoapOptions::weighting_w0)
        .def_readwrite("species_weights", &SoapOptions::species_weights)
        .def_readwrite("compression", &SoapOptions::compression)
        .def_readwrite("inner_average", &SoapOptions::inner_average)
        .def_readwrite("outer_average", &SoapOptions::outer_average)
        .def_readwrite("num_threads", &SoapOptions::num_threads);
}

}  // namespace nimbrel::binding
