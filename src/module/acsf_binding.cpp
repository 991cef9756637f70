/*
 * Registers the ACSF calculator and its options class through the shared protocol templates. Each
 * binder creates its Python class under the name it is given and returns the Members that the
 * second phase adds to it.
 */
#include "calculators/acsf/acsf_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

Members bind_acsf_calculator(py::module_& m, const char* name) {
    return bind_calculator_class<AcsfCalculator, AcsfOptions>(m, name, "ACSF");
}

Members bind_acsf_options(py::module_& m, const char* name) {
    // Each field gives the Python attribute, named after the AcsfOptions member, that it exposes.
    return bind_options_class<AcsfOptions>(
        m, name, field("species", &AcsfOptions::species), field("r_cut", &AcsfOptions::r_cut),
        field("g2_params", &AcsfOptions::g2_params), field("g3_params", &AcsfOptions::g3_params),
        field("g4_params", &AcsfOptions::g4_params), field("g5_params", &AcsfOptions::g5_params),
        field("n_g2", &AcsfOptions::n_g2), field("n_g3", &AcsfOptions::n_g3),
        field("n_g4", &AcsfOptions::n_g4), field("n_g5", &AcsfOptions::n_g5),
        field("num_threads", &AcsfOptions::num_threads));
}

}  // namespace nimbrel::binding
