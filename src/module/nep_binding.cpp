#include <memory>
#include <utility>

#include "module/bindings.hpp"
#include "module/protocol.hpp"
#include "potentials/nep/nep_calculator.hpp"

namespace nimbrel::binding {

void bind_nep_calculator(py::module_& m) {
    py::class_<NepCalculator, std::unique_ptr<NepCalculator>>(m, "NepCalculator")
        .def(init_from_options<NepCalculator, NepOptions>())
        .def_property_readonly("feature_count", &NepCalculator::feature_count)
        .def_property_readonly("species", &NepCalculator::species)
        .def_property_readonly("model_path", [](const NepCalculator& c) { return c.model().model_path; })
        .def_property_readonly("radial_cutoff", [](const NepCalculator& c) { return c.model().radial_cutoff; })
        .def_property_readonly("angular_cutoff", [](const NepCalculator& c) { return c.model().angular_cutoff; })
        .def_property_readonly("n_max_radial", [](const NepCalculator& c) { return c.model().n_max_radial; })
        .def_property_readonly("n_max_angular", [](const NepCalculator& c) { return c.model().n_max_angular; })
        .def_property_readonly("l_max", [](const NepCalculator& c) { return c.model().l_max; })
        .def("close", &NepCalculator::close)
        .def("closed", &NepCalculator::closed)
        .def(
            "compute",
            [](NepCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
               const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
               ControlPtr control) {
                StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
                return run_compute(self.result_shape(b), std::move(control),
                                   [&](double* out, const ControlPtr& ctl) { self.compute(b, out, ctl); });
            },
            py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
            control_arg());
}

void bind_nep_options(py::module_& m) {
    py::class_<NepOptions>(m, "NepOptions")
        .def(py::init<>())
        .def_readwrite("model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace nimbrel::binding
