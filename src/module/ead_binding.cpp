#include <utility>
#include <vector>

#include "functions/ead/ead.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

void bind_ead_function(py::module_& m) {
    // eta and rs are required although they follow arguments with defaults.
    m.def(
        "compute_ead",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int32_t max_degree, double cutoff,
           std::vector<double> eta, std::vector<double> rs, ControlPtr control) {
            StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
            EadParameters p;
            p.max_degree = max_degree;
            p.cutoff = cutoff;
            p.eta = std::move(eta);
            p.rs = std::move(rs);
            return run_compute(ead_shape(b, p), std::move(control),
                               [&](double* out, const ControlPtr& ctl) { compute_ead(b, p, out, ctl); });
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"), py::arg("rs"), control_arg());
}

}  // namespace nimbrel::binding
