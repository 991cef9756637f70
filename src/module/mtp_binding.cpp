#include <string>
#include <utility>
#include <vector>

#include "module/bindings.hpp"
#include "module/protocol.hpp"
#include "potentials/mtp/mtp_calculator.hpp"

namespace nimbrel::binding {

namespace {

// Getter of one field of the loaded potential, `fallback` without one.
template <class T>
auto model_field(T OfficialMtpModel::*field, T fallback) {
    return
        [field, fallback](const MtpCalculator& c) -> T { return c.model() ? c.model()->*field : fallback; };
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

Members bind_mtp_calculator(py::module_& m, const char* name) {
    return bind_calculator_class<MtpCalculator, MtpOptions>(
        m, name, "MTP", [](CalculatorClass<MtpCalculator>& c) {
            c.def_property_readonly("official_model",
                                    [](const MtpCalculator& calc) { return calc.model() != nullptr; })
                .def_property_readonly("official_mlip4", model_field(&OfficialMtpModel::is_mlip4, false))
                .def_property_readonly("official_format",
                                       [](const MtpCalculator& calc) -> std::string {
                                           if (!calc.model()) return "";
                                           return calc.model()->is_mlip4 ? "MLIP-4" : "MLIP-2";
                                       })
                .def_property_readonly(
                    "official_alpha_moment_mapping",
                    model_field(&OfficialMtpModel::alpha_moment_mapping, std::vector<std::int32_t>{}))
                .def_property_readonly("official_min_dist", model_field(&OfficialMtpModel::min_dist, 0.0))
                .def_property_readonly("official_max_dist", model_field(&OfficialMtpModel::max_dist, 0.0))
                .def_property_readonly("official_radial_basis_size",
                                       model_field(&OfficialMtpModel::radial_basis_size, std::int32_t{0}))
                .def_property_readonly("official_radial_funcs_count",
                                       model_field(&OfficialMtpModel::radial_funcs_count, std::int32_t{0}))
                .def_property_readonly("official_radial_basis_type",
                                       model_field(&OfficialMtpModel::radial_basis_type, std::string{}));
        });
}

// Spelled out rather than through bind_options_class: potential_path reads
// back through path_to_python; it is set from str or bytes like any string
// field. Its accessors are methods, as def_readwrite makes them, so their
// signatures (and a failed assignment's TypeError) name `self` like those of
// every other field.
Members bind_mtp_options(py::module_& m, const char* name) {
    OptionsClass<MtpOptions> cls(m, name);
    return [cls]() mutable {
        const py::cpp_function get_path(
            [](const MtpOptions& o) { return path_to_python(o.potential_path); }, py::is_method(cls));
        const py::cpp_function set_path(
            [](MtpOptions& o, std::string path) { o.potential_path = std::move(path); },
            py::is_method(cls));
        cls.def(py::init<>())
            .def_readwrite("species", &MtpOptions::species)
            .def_property("potential_path", get_path, set_path)
            .def_readwrite("min_dist", &MtpOptions::min_dist)
            .def_readwrite("max_dist", &MtpOptions::max_dist)
            .def_readwrite("radial_basis_size", &MtpOptions::radial_basis_size)
            .def_readwrite("radial_funcs_count", &MtpOptions::radial_funcs_count)
            .def_readwrite("max_rank", &MtpOptions::max_rank)
            .def_readwrite("num_threads", &MtpOptions::num_threads);
    };
}

}  // namespace nimbrel::binding
