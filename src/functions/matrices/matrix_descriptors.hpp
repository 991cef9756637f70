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

// kind: 0 sine, 1 Ewald (accuracy checked, all matrices before all rows),
// 2 Coulomb, anything else Ewald in one pass without the accuracy check.
void compute_matrix(const StructureBatch& batch, std::int64_t n_atoms_max, const std::string& permutation,
                    double exponent, std::int32_t kind, const EwaldParameters& ewald, double* out,
                    ComputeControl& control);

}  // namespace nimbrel
