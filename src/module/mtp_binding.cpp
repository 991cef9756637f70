#include <string>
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

}  // namespace

Members bind_mtp_calculator(py::module_& m, const char* name) {
    return bind_calculator_class<MtpCalculator, MtpOptions>(m, name, [](CalculatorClass<MtpCalculator>& c) {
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

Members bind_mtp_options(py::module_& m, const char* name) {
    return bind_options_class<MtpOptions>(
        m, name, field("species", &MtpOptions::species),
        field("potential_path", &MtpOptions::potential_path), field("min_dist", &MtpOptions::min_dist),
        field("max_dist", &MtpOptions::max_dist),
        field("radial_basis_size", &MtpOptions::radial_basis_size),
        field("radial_funcs_count", &MtpOptions::radial_funcs_count),
        field("max_rank", &MtpOptions::max_rank), field("num_threads", &MtpOptions::num_threads));
}

}  // namespace nimbrel::binding
