#include <string>
#include <utility>

#include "module/bindings.hpp"
#include "module/protocol.hpp"
#include "potentials/nep/nep_calculator.hpp"

namespace nimbrel::binding {

namespace {

// Getter of one field of the calculator's model.
template <class T>
auto model_field(T NepModel::*field) {
    return [field](const NepCalculator& c) { return c.model().*field; };
}

// A path given as bytes need not be UTF-8; it comes back the way Python's own
// file functions return it (os.fsdecode: undecodable bytes as surrogate
// escapes), so reading the property never fails.
py::str path_to_python(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

Members bind_nep_calculator(py::module_& m, const char* name) {
    return bind_calculator_class<NepCalculator, NepOptions>(
        m, name, "NEP", [](CalculatorClass<NepCalculator>& c) {
            c.def_property_readonly(
                 "model_path",
                 [](const NepCalculator& calc) { return path_to_python(calc.model().model_path); })
                .def_property_readonly("radial_cutoff", model_field(&NepModel::radial_cutoff))
                .def_property_readonly("angular_cutoff", model_field(&NepModel::angular_cutoff))
                .def_property_readonly("n_max_radial", model_field(&NepModel::n_max_radial))
                .def_property_readonly("n_max_angular", model_field(&NepModel::n_max_angular))
                .def_property_readonly("l_max", model_field(&NepModel::l_max));
        });
}

// Spelled out rather than through bind_options_class: model_path reads back
// through path_to_python; it is set from str or bytes like any string field.
Members bind_nep_options(py::module_& m, const char* name) {
    OptionsClass<NepOptions> cls(m, name);
    return [cls]() mutable {
        cls.def(py::init<>())
            .def_property(
                "model_path", [](const NepOptions& o) { return path_to_python(o.model_path); },
                [](NepOptions& o, std::string path) { o.model_path = std::move(path); })
            .def_readwrite("num_threads", &NepOptions::num_threads);
    };
}

}  // namespace nimbrel::binding
