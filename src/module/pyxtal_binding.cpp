/*
 * Registers one batch function whose Python signature places control in the middle, using
 * BatchFunction directly with the Before and After tuples. Its fifteen arguments are packed into a
 * PyxtalParameters twice. The first packing sizes the result through pyxtal_shape under the
 * interpreter lock. The second runs compute_pyxtal_batch with the lock released. Because the shape
 * lambda forwards its arguments unnamed, their order must line up with pyxtal_parameters.
 */
#include <cstdint>
#include <tuple>
#include <vector>

#include "functions/pyxtal/pyxtal_descriptors.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

using Values = const std::vector<double>&;

// Its parameters are the Before types followed by the After types, in exactly that order: the
// shape lambda's auto pack forwards them straight through, so any reordering would silently swap
// values of the same type.
PyxtalParameters pyxtal_parameters(std::int32_t kind, std::int32_t n_max, std::int32_t l_max, double cutoff,
                                   double alpha, bool weight_on, bool normalize_u, double weight_scale,
                                   std::int32_t twojmax, std::int32_t diagonal, double rfac0,
                                   Values neighbor_weights, double rmin0, double rcutfac,
                                   Values neighbor_radii) {
    // Fields are assigned by name, so this order may differ from the parameter order.
    PyxtalParameters p;
    p.kind = kind;
    p.n_max = n_max;
    p.l_max = l_max;
    p.cutoff = cutoff;
    p.alpha = alpha;
    p.weight_on = weight_on;
    p.normalize_u = normalize_u;
    p.weight_scale = weight_scale;
    p.rfac0 = rfac0;
    p.rmin0 = rmin0;
    p.rcutfac = rcutfac;
    p.neighbor_weights = neighbor_weights;
    p.neighbor_radii = neighbor_radii;
    p.twojmax = twojmax;
    p.diagonal = diagonal;
    return p;
}

using Before = std::tuple<std::int32_t, std::int32_t, std::int32_t, double, double, bool, bool, double,
                          std::int32_t, std::int32_t>;
using After = std::tuple<double, Values, double, double, Values>;

}  // namespace

// `control` sits between `diagonal` and `rfac0`.
Members bind_compute_pyxtal(py::module_& m, const char* name) {
    // The sixteen names below are the ten Before arguments, control_arg(), then the five After
    // arguments. BatchFunction does not append the control itself. After five arrays and ten
    // values, the sixteenth positional argument is control, and rfac0 comes after it.
    BatchFunction<Before, After>::def(
        m, name,
        [](const StructureBatch& b, auto... args) { return pyxtal_shape(b, pyxtal_parameters(args...)); },
        [](const StructureBatch& b, std::int32_t kind, std::int32_t n_max, std::int32_t l_max,
           double cutoff, double alpha, bool weight_on, bool normalize_u, double weight_scale,
           std::int32_t twojmax, std::int32_t diagonal, double rfac0, Values neighbor_weights, double rmin0,
           double rcutfac, Values neighbor_radii, double* out, const ControlPtr& control) {
            // The work lambda names each argument only so that the pack can be rebuilt in
            // pyxtal_parameters' order. It receives the shared control pointer unchanged.
            compute_pyxtal_batch(b,
                                 pyxtal_parameters(kind, n_max, l_max, cutoff, alpha, weight_on,
                                                   normalize_u, weight_scale, twojmax, diagonal, rfac0,
                                                   neighbor_weights, rmin0, rcutfac, neighbor_radii),
                                 out, control);
        },
        py::arg("kind") = 0, py::arg("n_max") = 3, py::arg("l_max") = 3, py::arg("cutoff") = 3.5,
        py::arg("alpha") = 2.0, py::arg("weight_on") = false, py::arg("normalize_u") = false,
        py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3, py::arg("diagonal") = 3, control_arg(),
        py::arg("rfac0") = 1.0, py::arg("neighbor_weights") = std::vector<double>(), py::arg("rmin0") = 0.0,
        py::arg("rcutfac") = 1.0, py::arg("neighbor_radii") = std::vector<double>());
    // An empty Members leaves nothing for the module's second phase.
    return {};
}

}  // namespace nimbrel::binding
