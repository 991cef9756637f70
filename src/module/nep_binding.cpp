#include <memory>
#include <string>
#include <utility>

#include "module/bindings.hpp"
#include "module/protocol.hpp"
#include "potentials/nep/nep_calculator.hpp"

namespace nimbrel::binding {

namespace {

// A path given as bytes need not be UTF-8; it comes back the way Python's own
// file functions return it (os.fsdecode: undecodable bytes as surrogate
// escapes), so reading the property never fails.
py::str path_to_python(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void bind_nep_calculator(py::module_& m) {
    py::class_<NepCalculator, std::unique_ptr<NepCalculator>>(m, "NepCalculator")
        .def(init_from_options<NepCalculator, NepOptions>())
        .def_property_readonly("feature_count", &NepCalculator::feature_count)
        .def_property_readonly("species", &NepCalculator::species)
        .def_property_readonly("model_path",
                               [](const NepCalculator& c) { return path_to_python(c.model().model_path); })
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
        .def_property(
            "model_path", [](const NepOptions& o) { return path_to_python(o.model_path); },
            [](NepOptions& o, std::string path) { o.model_path = std::move(path); })
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace nimbrel::binding
