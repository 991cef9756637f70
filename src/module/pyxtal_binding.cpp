#include <utility>
#include <vector>

#include "functions/pyxtal/pyxtal_descriptors.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

// Written out rather than through def_batch_function: `control` sits between
// `diagonal` and `rfac0` here, not after every other parameter.
Members bind_compute_pyxtal(py::module_& m, const char* name) {
    m.def(
        name,
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int32_t kind, std::int32_t n_max,
           std::int32_t l_max, double cutoff, double alpha, bool weight_on, bool normalize_u,
           double weight_scale, std::int32_t twojmax, std::int32_t diagonal, ControlPtr control,
           double rfac0, std::vector<double> neighbor_weights, double rmin0, double rcutfac,
           std::vector<double> neighbor_radii) {
            const StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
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
            p.neighbor_weights = std::move(neighbor_weights);
            p.neighbor_radii = std::move(neighbor_radii);
            p.twojmax = twojmax;
            p.diagonal = diagonal;
            return run_compute(
                pyxtal_shape(b, p), std::move(control),
                [&](double* out, const ControlPtr& ctl) { compute_pyxtal_batch(b, p, out, ctl); });
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("kind") = 0, py::arg("n_max") = 3, py::arg("l_max") = 3, py::arg("cutoff") = 3.5,
        py::arg("alpha") = 2.0, py::arg("weight_on") = false, py::arg("normalize_u") = false,
        py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3, py::arg("diagonal") = 3, control_arg(),
        py::arg("rfac0") = 1.0, py::arg("neighbor_weights") = std::vector<double>(), py::arg("rmin0") = 0.0,
        py::arg("rcutfac") = 1.0, py::arg("neighbor_radii") = std::vector<double>());
    return {};
}

}  // namespace nimbrel::binding
