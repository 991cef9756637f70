#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "calculators/quorl_mlff/quorl_mlff_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

void bind_quorl_mlff_calculator(py::module_& m) {
    py::class_<QUORLMlffCalculator, std::unique_ptr<QUORLMlffCalculator>>(m, "QUORLMlffCalculator")
        .def(init_from_options<QUORLMlffCalculator, QUORLMlffOptions>())
        .def_property_readonly("feature_count", &QUORLMlffCalculator::feature_count)
        .def_property_readonly("species", [](const QUORLMlffCalculator& c) { return c.species(); })
        .def_property_readonly("radial_counts",
                               [](const QUORLMlffCalculator& c) { return c.radial_counts(); })
        .def("close", &QUORLMlffCalculator::close)
        .def("closed", &QUORLMlffCalculator::closed)
        .def(
            "compute",
            [](QUORLMlffCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               ControlPtr control) {
                StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
                return run_compute(self.result_shape(b), std::move(control),
                                   [&](double* out, const ControlPtr& ctl) { self.compute(b, out, ctl); });
            },
            py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
            py::arg("offsets"), control_arg());
}

void bind_quorl_mlff_options(py::module_& m) {
    py::class_<QUORLMlffOptions>(m, "QUORLMlffOptions")
        .def(py::init<>())
        .def_readwrite("species", &QUORLMlffOptions::species)
        .def_readwrite("r_cut", &QUORLMlffOptions::r_cut)
        .def_readwrite("n_radial", &QUORLMlffOptions::n_radial)
        .def_readwrite("l_max", &QUORLMlffOptions::l_max)
        .def_readwrite("cutoff_function", &QUORLMlffOptions::cutoff_function)
        .def_readwrite("include_radial", &QUORLMlffOptions::include_radial)
        .def_readwrite("include_angular", &QUORLMlffOptions::include_angular)
        .def_readwrite("normalize_radial", &QUORLMlffOptions::normalize_radial)
        .def_readwrite("normalize_angular", &QUORLMlffOptions::normalize_angular)
        .def_readwrite("super_vector", &QUORLMlffOptions::super_vector)
        .def_readwrite("radial_weight", &QUORLMlffOptions::radial_weight)
        .def_readwrite("angular_weight", &QUORLMlffOptions::angular_weight)
        .def_readwrite("exclude_self_interaction", &QUORLMlffOptions::exclude_self_interaction)
        .def_readwrite("num_threads", &QUORLMlffOptions::num_threads);
}

}  // namespace nimbrel::binding
