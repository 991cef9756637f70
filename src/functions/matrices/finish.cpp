/*
 * Turns one structure's square matrix into a fixed-width descriptor row. With "eigenspectrum", the
 * row holds the eigenvalues ordered by falling magnitude, padded with zeros to n_atoms_max.
 * Otherwise the row holds the n by n matrix in the top-left corner of an n_atoms_max by
 * n_atoms_max block, optionally with rows and columns reordered by falling row L2 norm. The pair
 * variant solves two eigenspectra together and writes only the rows whose solver converged.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/checked.hpp"
#include "functions/matrices/matrix_kernels.hpp"

namespace nimbrel {

bool is_matrix_permutation(const std::string& p) {
    return p == "none" || p == "sorted_l2" || p == "eigenspectrum";
}

namespace {

void write_eigenspectrum(std::vector<double>& lambda, std::int64_t n, std::int64_t n_atoms_max,
                         double* row) {
    // Equal magnitudes: the positive value first, so ties are reproducible.
    std::sort(lambda.begin(), lambda.end(), [](double x, double y) {
        const double ax = std::fabs(x), ay = std::fabs(y);
        // Falling magnitude: for example {3, -3, -5} becomes {-5, 3, -3}.
        return ax != ay ? ax > ay : x > y;
    });
    std::copy(lambda.begin(), lambda.end(), row);
    // The zero padding needs n <= n_atoms_max; with n == 0 the whole row is zeros.
    std::fill(row + n, row + n_atoms_max, 0.0);
}

// A row of n_atoms_max^2 values can take hundreds of megabytes: zeroed in
// stretches, with the latch read between them.
void zero_fill(double* row, std::int64_t count, CancelLatch* latch) {
    constexpr std::int64_t kStretch = std::int64_t{1} << 20;
    for (std::int64_t first = 0; first < count; first += kStretch) {
        if (first > 0 && latch && latch->poll()) throw CancelledError();
        std::fill(row + first, row + std::min(count, first + kStretch), 0.0);
    }
}

}  // namespace

void finish_matrix_descriptor(StructureMatrix& m, std::int64_t n, std::int64_t n_atoms_max,
                              const std::string& permutation, double* row, CancelLatch* latch) {
    if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
    if (permutation == "eigenspectrum") {
        std::vector<double> lambda;
        // A 1 by 1 matrix is its own eigenvalue, so the solver is skipped; n == 0 leaves lambda
        // empty.
        if (n == 1)
            lambda.assign(1, m[0]);
        else if (n > 1)
            lambda = symmetric_eigenvalues(m.data(), n, latch);
        write_eigenspectrum(lambda, n, n_atoms_max, row);
        return;
    }
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    if (permutation == "sorted_l2") {
        std::vector<double> norm(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) {
            double sum = 0.0;
            for (std::int64_t j = 0; j < n; ++j) sum += m[k * n + j] * m[k * n + j];
            norm[k] = std::sqrt(sum);
        }
        // A stable sort keeps equal norms in index order: norms {2, 5, 2} give order {1, 0, 2}.
        std::stable_sort(order.begin(), order.end(),
                         [&norm](std::int64_t x, std::int64_t y) { return norm[x] > norm[y]; });
    } else if (permutation != "none") {
        throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
    }
    const std::int64_t width = checked_mul(n_atoms_max, n_atoms_max);
    // Only the n by n corner is written below, so the rest of the block must already be zero.
    zero_fill(row, width, latch);
    for (std::int64_t i = 0; i < n; ++i) {
        if (latch && latch->poll()) throw CancelledError();
        const std::int64_t src = order[i] * n;
        double* dst = row + i * n_atoms_max;
        // Rows and columns take the same permutation, so a symmetric matrix stays symmetric; the
        // row stride is n_atoms_max.
        for (std::int64_t j = 0; j < n; ++j) dst[j] = m[src + order[j]];
    }
}

std::array<bool, 2> finish_eigenspectrum_pair(StructureMatrix& m0, std::int64_t n0, StructureMatrix& m1,
                                              std::int64_t n1, std::int64_t n_atoms_max, double* row0,
                                              double* row1) {
    std::vector<double> lambda0, lambda1;
    const std::array<bool, 2> ok = symmetric_eigenvalues_pair(m0.data(), n0, m1.data(), n1, lambda0,
                                                              lambda1);
    // When a solver did not converge, its row is left as it was, and the caller learns this from
    // ok.
    if (ok[0]) write_eigenspectrum(lambda0, n0, n_atoms_max, row0);
    if (ok[1]) write_eigenspectrum(lambda1, n1, n_atoms_max, row1);
    return ok;
}

}  // namespace nimbrel
