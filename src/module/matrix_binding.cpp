#include <string>

#include "functions/matrices/matrix_descriptors.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

void bind_matrix_functions(py::module_& m) {
    m.def(
        "compute_coulomb_matrix",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
           const std::string& permutation, double exponent, ControlPtr control) {
            StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
            return run_compute(coulomb_matrix_shape(b, n_atoms_max, permutation), std::move(control),
                               [&](double* out, const ControlPtr& ctl) {
                                   compute_coulomb_matrix(b, n_atoms_max, permutation, exponent, out, *ctl);
                               });
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4, control_arg());

    m.def(
        "compute_matrix",
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
           const std::string& permutation, double exponent, std::int32_t kind, double accuracy,
           double w, double r_cut, double g_cut, double a, ControlPtr control) {
            StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
            const EwaldParameters ewald{accuracy, w, r_cut, g_cut, a};
            return run_compute(matrix_shape(b, n_atoms_max, permutation), std::move(control),
                               [&](double* out, const ControlPtr& ctl) {
                                   compute_matrix(b, n_atoms_max, permutation, exponent, kind, ewald, out,
                                                  *ctl);
                               });
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("kind") = 0,
        py::arg("accuracy") = 1e-05, py::arg("w") = 1.0, py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0,
        py::arg("a") = 0.0, control_arg());
}

}  // namespace nimbrel::binding
