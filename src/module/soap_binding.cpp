/*
 * Registers the SOAP calculator and its options class with a Python module. The calculator binding
 * uses no extra properties. It passes compute_extras so that the compute entry point takes three
 * extra keyword arguments with defaults. The options binding exposes each SoapOptions member under
 * a Python attribute of the same name.
 */
#include "calculators/soap/soap_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

Members bind_soap_calculator(py::module_& m, const char* name) {
    // The template types of compute_extras line up with the py::arg entries in order: num_threads
    // as std::int32_t defaulting to 0, then inner_average (true) and outer_average (false) as
    // bool. Reordering one list without the other would pair a name with the wrong type. The same
    // three names also exist as option fields below.
    return bind_calculator_class<SoapCalculator, SoapOptions>(
        m, name, "SOAP", NoExtraProperties(),
        compute_extras<std::int32_t, bool, bool>(
            py::arg("num_threads") = 0, py::arg("inner_average") = true, py::arg("outer_average") = false));
}

Members bind_soap_options(py::module_& m, const char* name) {
    // Fields are listed in member order, and every name matches its member. The weighting_* group
    // and the radial grid, weight and value arrays are separate attributes, each set independently
    // from Python.
    return bind_options_class<SoapOptions>(
        m, name, field("species", &SoapOptions::species), field("r_cut", &SoapOptions::r_cut),
        field("n_max", &SoapOptions::n_max), field("l_max", &SoapOptions::l_max),
        field("sigma", &SoapOptions::sigma), field("radial_basis", &SoapOptions::radial_basis),
        field("alphas", &SoapOptions::alphas), field("betas", &SoapOptions::betas),
        field("radial_grid", &SoapOptions::radial_grid),
        field("radial_weights", &SoapOptions::radial_weights),
        field("radial_values", &SoapOptions::radial_values),
        field("weighting_function", &SoapOptions::weighting_function),
        field("weighting_has_w0", &SoapOptions::weighting_has_w0),
        field("weighting_has_function", &SoapOptions::weighting_has_function),
        field("weighting_r0", &SoapOptions::weighting_r0), field("weighting_c", &SoapOptions::weighting_c),
        field("weighting_d", &SoapOptions::weighting_d), field("weighting_m", &SoapOptions::weighting_m),
        field("weighting_threshold", &SoapOptions::weighting_threshold),
        field("weighting_w0", &SoapOptions::weighting_w0),
        field("species_weights", &SoapOptions::species_weights),
        field("compression", &SoapOptions::compression),
        field("inner_average", &SoapOptions::inner_average),
        field("outer_average", &SoapOptions::outer_average),
        field("num_threads", &SoapOptions::num_threads));
}

}  // namespace nimbrel::binding
