/*
 * Registers the SOAPTurbo calculator and its options with a Python module. The calculator binding
 * passes only the class, options type and display string, so it adds no properties or compute
 * arguments beyond the template's defaults. The options binding maps each SoapTurboOptions member
 * to an attribute of the same name.
 */
#include "calculators/soap_turbo/soap_turbo_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

Members bind_soap_turbo_calculator(py::module_& m, const char* name) {
    // Unlike the SOAP binding, this passes neither a property functor nor compute_extras, so
    // compute takes only the template's default arguments.
    return bind_calculator_class<SoapTurboCalculator, SoapTurboOptions>(m, name, "SOAPTurbo");
}

Members bind_soap_turbo_options(py::module_& m, const char* name) {
    // rcut_hard and rcut_soft, and the atom_sigma_* pairs with their *_scaling partners, are
    // separate attributes. Nothing here ties one to the other.
    return bind_options_class<SoapTurboOptions>(
        m, name, field("species", &SoapTurboOptions::species),
        field("alpha_max", &SoapTurboOptions::alpha_max),
        field("central_species", &SoapTurboOptions::central_species),
        field("atom_sigma_r", &SoapTurboOptions::atom_sigma_r),
        field("atom_sigma_r_scaling", &SoapTurboOptions::atom_sigma_r_scaling),
        field("atom_sigma_t", &SoapTurboOptions::atom_sigma_t),
        field("atom_sigma_t_scaling", &SoapTurboOptions::atom_sigma_t_scaling),
        field("amplitude_scaling", &SoapTurboOptions::amplitude_scaling),
        field("central_weight", &SoapTurboOptions::central_weight),
        field("l_max", &SoapTurboOptions::l_max), field("rcut_hard", &SoapTurboOptions::rcut_hard),
        field("rcut_soft", &SoapTurboOptions::rcut_soft), field("nf", &SoapTurboOptions::nf),
        field("radial_enhancement", &SoapTurboOptions::radial_enhancement),
        field("basis", &SoapTurboOptions::basis), field("compression", &SoapTurboOptions::compression),
        field("num_threads", &SoapTurboOptions::num_threads));
}

}  // namespace nimbrel::binding
