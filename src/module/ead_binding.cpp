/*
 * Exposes the EAD descriptor as a batch function. def_batch_function gets one lambda that returns
 * the output shape for a batch and one that writes the values into out. Each lambda rebuilds the
 * same EadParameters from the Python arguments.
 */
#include <cstdint>
#include <vector>

#include "functions/ead/ead.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

using Values = const std::vector<double>&;

// Copies the four arguments into fresh parameters. Both lambdas call this with the same arguments,
// so the shape and the fill agree.
EadParameters ead_parameters(std::int32_t max_degree, double cutoff, Values eta, Values rs) {
    EadParameters p;
    p.max_degree = max_degree;
    p.cutoff = cutoff;
    p.eta = eta;
    p.rs = rs;
    return p;
}

}  // namespace

Members bind_compute_ead(py::module_& m, const char* name) {
    // eta and rs are required although they follow arguments with defaults.
    def_batch_function<std::int32_t, double, Values, Values>(
        m, name,
        [](const StructureBatch& b, std::int32_t max_degree, double cutoff, Values eta, Values rs) {
            return ead_shape(b, ead_parameters(max_degree, cutoff, eta, rs));
        },
        [](const StructureBatch& b, std::int32_t max_degree, double cutoff, Values eta, Values rs,
           double* out, const ControlPtr& control) {
            compute_ead(b, ead_parameters(max_degree, cutoff, eta, rs), out, control);
        },
        py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"), py::arg("rs"));
    // An empty Members: nothing is added to this function in the second phase.
    return {};
}

}  // namespace nimbrel::binding
