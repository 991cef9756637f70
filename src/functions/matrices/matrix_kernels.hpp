#pragma once
// Internals of the matrix descriptors, exposed for the unit tests.
#include <array>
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

// Which entries a structure matrix gets: all, or only the lower triangle with
// the diagonal (the rest stays 0), which is all the eigensolver reads.
enum class MatrixPart { Full, Lower };

// With a latch, read before every row: thousands of atoms make one matrix
// take a good part of a second. A cancellation seen throws CancelledError.
StructureMatrix coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                               MatrixPart part = MatrixPart::Full, CancelLatch* latch = nullptr);
StructureMatrix sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent,
                            MatrixPart part = MatrixPart::Full, CancelLatch* latch = nullptr);
// Throws CancelledError as soon as the latch sees a cancellation: one flat
// cell can keep a single matrix busy for minutes.
StructureMatrix compute_ewald_matrix(const StructureBatch& batch, std::int64_t s, const EwaldParameters& p,
                                     CancelLatch& latch);

// The n eigenvalues of the symmetric n x n matrix A (lower triangle read), in
// no particular order. A is destroyed. With a latch, read before every
// reflector and every QL sweep (the solve grows as n^3, seconds for a few
// thousand atoms); a cancellation seen throws CancelledError.
std::vector<double> symmetric_eigenvalues(double* A, std::int64_t n, CancelLatch* latch = nullptr);
// Two independent solves run side by side, each bit for bit as above. Instead
// of throwing, tells per matrix whether its solver converged; d0 and d1 hold
// the eigenvalues of those that did.
std::array<bool, 2> symmetric_eigenvalues_pair(double* A0, std::int64_t n0, double* A1, std::int64_t n1,
                                               std::vector<double>& d0, std::vector<double>& d1);
// The eigensolver's failure: "symmetric eigensolver failed to converge".
[[noreturn]] void fail_to_converge();

bool is_matrix_permutation(const std::string& permutation);

// Writes the row of one structure: reordered and padded, or its eigenvalues.
// "eigenspectrum" uses `matrix` as workspace. With a latch, the eigensolver,
// the padding and the copy read it (see symmetric_eigenvalues).
void finish_matrix_descriptor(StructureMatrix& matrix, std::int64_t n, std::int64_t n_atoms_max,
                              const std::string& permutation, double* row, CancelLatch* latch = nullptr);

// The "eigenspectrum" rows of two structures of 2 .. n_atoms_max atoms, as
// finish_matrix_descriptor writes them, with the two solvers run side by side.
// Instead of throwing, tells per structure whether its solver converged; only
// those rows are written. Both matrices are used as workspace.
std::array<bool, 2> finish_eigenspectrum_pair(StructureMatrix& m0, std::int64_t n0, StructureMatrix& m1,
                                              std::int64_t n1, std::int64_t n_atoms_max, double* row0,
                                              double* row1);

}  // namespace nimbrel
