#pragma once
// Internals of the matrix descriptors, exposed for the unit tests.
#include <cstdint>
#include <string>
#include <vector>

#include "core/cell_frame.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "functions/matrices/matrix_descriptors.hpp"

namespace nimbrel {

// n x n, row-major.
using StructureMatrix = std::vector<double>;

// Number of atoms of structure s.
inline std::int64_t structure_size(const StructureBatch& b, std::int64_t s) {
    return b.offsets[s + 1] - b.offsets[s];
}

StructureMatrix coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent);
StructureMatrix sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent);
// Throws CancelledError as soon as the latch sees a cancellation: one flat
// cell can keep a single matrix busy for minutes.
StructureMatrix compute_ewald_matrix(const StructureBatch& batch, std::int64_t s, const EwaldParameters& p,
                                     CancelLatch& latch);

// The n eigenvalues of the symmetric n x n matrix A (lower triangle read), in
// no particular order. A is destroyed.
std::vector<double> symmetric_eigenvalues(double* A, std::int64_t n);

bool is_matrix_permutation(const std::string& permutation);

// Writes the row of one structure: reordered and padded, or its eigenvalues.
// "eigenspectrum" uses `matrix` as workspace.
void finish_matrix_descriptor(StructureMatrix& matrix, std::int64_t n, std::int64_t n_atoms_max,
                              const std::string& permutation, double* row);

}  // namespace nimbrel
