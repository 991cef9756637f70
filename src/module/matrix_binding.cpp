/*
 * Registers two batch functions that return zeroed float64 arrays filled by compute_coulomb_matrix
 * and compute_matrix. For each, a shape lambda sizes the result with the interpreter lock held,
 * and a work lambda fills it with the lock released. Neither leaves work for the second
 * registration phase.
 */
#include <string>

#include "functions/matrices/matrix_descriptors.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

Members bind_compute_coulomb_matrix(py::module_& m, const char* name) {
    // The shape ignores exponent. Python sees the five arrays, then n_atoms_max, permutation and
    // exponent=2.4, so control=None is the ninth positional argument.
    def_batch_function<std::int64_t, const std::string&, double>(
        m, name,
        [](const StructureBatch& b, std::int64_t n_atoms_max, const std::string& permutation,
           double /*exponent*/) { return coulomb_matrix_shape(b, n_atoms_max, permutation); },
        [](const StructureBatch& b, std::int64_t n_atoms_max, const std::string& permutation,
           double exponent, double* out, const ControlPtr& control) {
            // run_compute makes a fresh control when Python passes None, so the pointer
            // dereferenced here is never null.
            compute_coulomb_matrix(b, n_atoms_max, permutation, exponent, out, *control);
        },
        py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4);
    // An empty Members tests false, so the module body queues nothing more for this function.
    return {};
}

Members bind_compute_matrix(py::module_& m, const char* name) {
    // n_atoms_max, permutation, exponent, kind, then the Ewald parameters.
    def_batch_function<std::int64_t, const std::string&, double, std::int32_t, double, double, double,
                       double, double>(
        m, name,
        [](const StructureBatch& b, std::int64_t n_atoms_max, const std::string& permutation, double,
           std::int32_t, double, double, double, double,
           double) { return matrix_shape(b, n_atoms_max, permutation); },
        [](const StructureBatch& b, std::int64_t n_atoms_max, const std::string& permutation,
           double exponent, std::int32_t kind, double accuracy, double w, double r_cut, double g_cut,
           double a, double* out, const ControlPtr& control) {
            // Brace initialisation is positional, so these arguments must follow EwaldParameters'
            // member order, not their Python order.
            const EwaldParameters ewald{accuracy, w, r_cut, g_cut, a};
            compute_matrix(b, n_atoms_max, permutation, exponent, matrix_kind_from_int(kind), ewald, out,
                           *control);
        },
        py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("kind") = 0,
        py::arg("accuracy") = 1e-05, py::arg("w") = 1.0, py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0,
        py::arg("a") = 0.0);
    return {};
}

}  // namespace nimbrel::binding
