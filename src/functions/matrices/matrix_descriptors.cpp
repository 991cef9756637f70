#include "functions/matrices/matrix_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "functions/matrices/matrix_kernels.hpp"

namespace nimbrel {

namespace {

std::int64_t row_width(std::int64_t n_atoms_max, const std::string& permutation) {
    return permutation == "eigenspectrum" ? n_atoms_max : checked_mul(n_atoms_max, n_atoms_max);
}

// The result's byte count must fit too, also for an empty batch, whose
// strides are still formed from the width.
std::vector<std::int64_t> result_shape(std::int64_t n_structures, std::int64_t width) {
    if (width > 0) checked_product(std::max<std::int64_t>(n_structures, 1), width, sizeof(double));
    return {n_structures, width};
}

void release(StructureMatrix& m) { StructureMatrix().swap(m); }

}  // namespace

std::vector<std::int64_t> coulomb_matrix_shape(const StructureBatch& b, std::int64_t n_atoms_max,
                                               const std::string& permutation) {
    std::int64_t square;
    if (n_atoms_max < 1 || __builtin_mul_overflow(n_atoms_max, n_atoms_max, &square))
        fail("n_atoms_max must be a positive value");
    return result_shape(b.n_structures, row_width(n_atoms_max, permutation));
}

std::vector<std::int64_t> matrix_shape(const StructureBatch& b, std::int64_t n_atoms_max,
                                       const std::string& permutation) {
    std::int64_t width = n_atoms_max;
    if (permutation != "eigenspectrum" && __builtin_mul_overflow(n_atoms_max, n_atoms_max, &width))
        fail("invalid matrix descriptor parameters");
    // A negative width (negative n_atoms_max with "eigenspectrum") is left to
    // the array creation, which refuses it.
    return result_shape(b.n_structures, width);
}

void compute_coulomb_matrix(const StructureBatch& b, std::int64_t n_atoms_max,
                            const std::string& permutation, double exponent, double* out,
                            ComputeControl& control) {
    validate_structure_batch_with_numbers(b);
    if (!std::isfinite(exponent) || !is_matrix_permutation(permutation))
        fail("invalid Coulomb matrix parameters");
    control.reset(b.n_structures);
    CancelLatch latch(control);
    const std::int64_t width = row_width(n_atoms_max, permutation);
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) throw CancelledError();
        const std::int64_t n = structure_size(b, s);
        if (n == 0) fail("matrix descriptors do not accept empty structures");
        if (n > n_atoms_max) fail("structure exceeds n_atoms_max");
        StructureMatrix m = coulomb_matrix(b, s, exponent);
        finish_matrix_descriptor(m, n, n_atoms_max, permutation, out + s * width);
        release(m);
        control.advance();
    }
}

MatrixKind matrix_kind_from_int(std::int32_t kind) {
    switch (kind) {
        case 0: return MatrixKind::Sine;
        case 1: return MatrixKind::Ewald;
        case 2: return MatrixKind::Coulomb;
        default: return MatrixKind::EwaldOnePass;
    }
}

void compute_matrix(const StructureBatch& b, std::int64_t n_atoms_max, const std::string& permutation,
                    double exponent, MatrixKind kind, const EwaldParameters& ewald, double* out,
                    ComputeControl& control) {
    validate_structure_batch_with_numbers(b);
    if (n_atoms_max < 1 || !(exponent > 0.0) || !std::isfinite(exponent))
        fail("invalid matrix descriptor parameters");
    if (kind == MatrixKind::Ewald &&
        !(std::isfinite(ewald.accuracy) && ewald.accuracy > 0.0 && ewald.accuracy < 1.0))
        fail("accuracy must be between zero and one");
    // Other calls may cancel and reset a shared control at any time: once a
    // cancellation is seen, every later decision follows from that sighting.
    CancelLatch latch(control);
    // Unlike the Coulomb function, a cancel issued before the call stands.
    if (latch.poll()) throw CancelledError();
    control.reset(b.n_structures);
    const std::int64_t width = row_width(n_atoms_max, permutation);

    if (kind == MatrixKind::Ewald) {
        // Every Ewald matrix is summed before any row counts: a sum's failure
        // in any structure is reported before a row's (an oversized
        // structure, a bad permutation), and progress starts only once the
        // last sum is done. Each row is still written as soon as its matrix
        // exists, so that the batch's matrices are never held at once; the
        // first row failure waits for its structure's turn in the count.
        std::exception_ptr row_failure;
        std::int64_t failed_row = b.n_structures;
        for (std::int64_t s = 0; s < b.n_structures && !latch.poll(); ++s) {
            StructureMatrix m = compute_ewald_matrix(b, s, ewald, latch);
            if (row_failure) continue;
            try {
                finish_matrix_descriptor(m, structure_size(b, s), n_atoms_max, permutation,
                                         out + s * width);
            } catch (...) {
                row_failure = std::current_exception();
                failed_row = s;
            }
        }
        if (latch.poll()) throw CancelledError();
        for (std::int64_t s = 0; s < b.n_structures; ++s) {
            if (latch.poll()) throw CancelledError();
            if (s == failed_row) std::rethrow_exception(row_failure);
            control.advance();
        }
        return;
    }
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) throw CancelledError();
        StructureMatrix m = kind == MatrixKind::Sine      ? sine_matrix(b, s, exponent)
                            : kind == MatrixKind::Coulomb ? coulomb_matrix(b, s, exponent)
                                                          : compute_ewald_matrix(b, s, ewald, latch);
        finish_matrix_descriptor(m, structure_size(b, s), n_atoms_max, permutation, out + s * width);
        release(m);
        control.advance();
    }
}

}  // namespace nimbrel
