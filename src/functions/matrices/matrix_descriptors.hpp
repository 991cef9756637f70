#pragma once
// Coulomb, sine and Ewald-sum matrix descriptors: one fixed-width row per
// structure, padded with zeros to n_atoms_max atoms.
#include <cstdint>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// Passed unchanged to the Ewald sum; `a` is the splitting parameter. Values
// <= 0 of `a` (or of both cutoffs) ask for the defaults.
struct EwaldParameters {
    double accuracy = 1e-5;
    double w = 1.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    double a = 0.0;
};

// Result shapes [n_structures, width]. They run before the result exists,
// with the interpreter lock held, and refuse sizes that do not fit 64 bits.
std::vector<std::int64_t> coulomb_matrix_shape(const StructureBatch& batch, std::int64_t n_atoms_max,
                                               const std::string& permutation);
std::vector<std::int64_t> matrix_shape(const StructureBatch& batch, std::int64_t n_atoms_max,
                                       const std::string& permutation);

// The work after the interpreter lock is released. `out` is the zero-filled
// result of the matching shape; rows that are never written stay zero.
void compute_coulomb_matrix(const StructureBatch& batch, std::int64_t n_atoms_max,
                            const std::string& permutation, double exponent, double* out,
                            ComputeControl& control);

// What compute_matrix builds. Python passes the kind as an int: 0, 1 and 2
// are the first three, every other value is EwaldOnePass.
enum class MatrixKind : std::int32_t {
    Sine = 0,
    Ewald = 1,  // accuracy checked, every matrix before every row
    Coulomb = 2,
    EwaldOnePass = 3,  // structure by structure, accuracy not checked
};
MatrixKind matrix_kind_from_int(std::int32_t kind);

void compute_matrix(const StructureBatch& batch, std::int64_t n_atoms_max, const std::string& permutation,
                    double exponent, MatrixKind kind, const EwaldParameters& ewald, double* out,
                    ComputeControl& control);

}  // namespace nimbrel
