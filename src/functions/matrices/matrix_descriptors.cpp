#include "functions/matrices/matrix_descriptors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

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

// The eigensolver reads only the lower triangle.
MatrixPart matrix_part(const std::string& permutation) {
    return permutation == "eigenspectrum" ? MatrixPart::Lower : MatrixPart::Full;
}

// Side by side pays only while the QL chains are a real share of the work.
// Past a few hundred atoms the reduction's n^3 dominates and the gain is gone,
// while the early matrix would double the working memory and hold a cancel
// back by a whole structure; such structures keep one matrix at a time.
constexpr std::int64_t kMaxPairedAtoms = 256;

// Whether structure s can share its eigensolver run with a neighbour.
bool pairs_for_eigenspectrum(const StructureBatch& b, std::int64_t s, std::int64_t n_atoms_max) {
    const std::int64_t n = structure_size(b, s);
    return n >= 2 && n <= n_atoms_max && n <= kMaxPairedAtoms;
}

// One pass over the batch, structure by structure: cancel point, `check`,
// `build`, the row, one step of progress. A lone QL chain leaves the processor
// mostly waiting, so for "eigenspectrum" the matrix of the next structure is
// built ahead and both solvers run side by side. That is done only when
// `build` is pure and the next structure is one `check` and the finish
// accept; any failure of the early build leaves it to its own turn. Every
// observable step (cancel points, progress, which error when) keeps its
// place; only the next structure's work moves ahead of them.
template <class Check, class Build>
void rows_by_structure(const StructureBatch& b, std::int64_t n_atoms_max, const std::string& permutation,
                       bool build_is_pure, double* out, ComputeControl& control, CancelLatch& latch,
                       Check check, Build build) {
    const std::int64_t width = row_width(n_atoms_max, permutation);
    const bool pairing = build_is_pure && permutation == "eigenspectrum";
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) throw CancelledError();
        check(s);
        StructureMatrix m = build(s);
        const std::int64_t n = structure_size(b, s);
        if (pairing && s + 1 < b.n_structures && pairs_for_eigenspectrum(b, s, n_atoms_max) &&
            pairs_for_eigenspectrum(b, s + 1, n_atoms_max)) {
            StructureMatrix next;
            bool built = true;
            try {
                next = build(s + 1);
            } catch (const CancelledError&) {
                // A cancel seen while building ahead ends the call here, as
                // it would at this structure's own next read.
                throw;
            } catch (const std::exception&) {
                built = false;
            }
            if (built) {
                const std::array<bool, 2> ok = finish_eigenspectrum_pair(
                    m, n, next, structure_size(b, s + 1), n_atoms_max, out + s * width,
                    out + (s + 1) * width);
                release(m);
                release(next);
                if (!ok[0]) fail_to_converge();
                control.advance();
                ++s;
                if (latch.poll()) throw CancelledError();
                check(s);
                if (!ok[1]) fail_to_converge();
                control.advance();
                continue;
            }
        }
        finish_matrix_descriptor(m, n, n_atoms_max, permutation, out + s * width, &latch);
        release(m);
        control.advance();
    }
}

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
    rows_by_structure(
        b, n_atoms_max, permutation, true, out, control, latch,
        [&](std::int64_t s) {
            const std::int64_t n = structure_size(b, s);
            if (n == 0) fail("matrix descriptors do not accept empty structures");
            if (n > n_atoms_max) fail("structure exceeds n_atoms_max");
        },
        [&](std::int64_t s) { return coulomb_matrix(b, s, exponent, matrix_part(permutation), &latch); });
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

    if (kind == MatrixKind::Ewald) {
        const std::int64_t width = row_width(n_atoms_max, permutation);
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
                finish_matrix_descriptor(m, structure_size(b, s), n_atoms_max, permutation, out + s * width,
                                         &latch);
            } catch (const CancelledError&) {
                throw;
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
    // The Ewald sum watches the latch itself: it is never run ahead of its turn.
    rows_by_structure(
        b, n_atoms_max, permutation, kind != MatrixKind::EwaldOnePass, out, control, latch,
        [](std::int64_t) {},
        [&](std::int64_t s) {
            return kind == MatrixKind::Sine ? sine_matrix(b, s, exponent, matrix_part(permutation), &latch)
                   : kind == MatrixKind::Coulomb
                       ? coulomb_matrix(b, s, exponent, matrix_part(permutation), &latch)
                       : compute_ewald_matrix(b, s, ewald, latch);
        });
}

}  // namespace nimbrel
