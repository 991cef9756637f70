/*
 * Computes the inverse square root of a symmetric overlap matrix by Jacobi rotations. Each step
 * zeroes the largest off-diagonal element of a working copy, while the accumulated rotation V
 * collects the eigenvectors as its columns. The eigenvalues left on the diagonal are sorted, and
 * the smallest is tested against 2^-52. W = V diag(1/sqrt(lambda)) V^T is then summed with the
 * smallest eigenvalue first.
 */
#include "core/radial_overlap.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/checks.hpp"

namespace nimbrel {

namespace {

constexpr const char* kSingular = "radial overlap matrix is singular, lower max_radial";

// Ascending, with NaN first so that the singular test meets it at once.
bool eigenvalue_before(double a, double b) {
    // A NaN sorts before any number, and two NaNs compare equal, so the ordering stays strict.
    if (std::isnan(a)) return !std::isnan(b);
    return a < b;
}

}  // namespace

void radial_overlap_inverse_sqrt(SquareMatrix& out, const SquareMatrix& overlap) {
    const std::int32_t n = overlap.n;
    if (n < 0 || static_cast<std::int64_t>(overlap.values.size()) != checked_mul(n, n))
        throw std::logic_error("radial overlap matrix size does not match its order");
    // Set before any failure, so a failed call leaves out with order n and no values.
    out.n = n;
    out.values.clear();
    // A NaN off the diagonal is never chosen as a pivot and would leave the
    // eigenvalues looking healthy.
    for (double v : overlap.values)
        if (!std::isfinite(v)) fail(kSingular);

    const std::size_t N = static_cast<std::size_t>(n);
    std::vector<double> A = overlap.values;
    std::vector<double> V(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i) V[i * N + i] = 1.0;

    // Rotations are capped at 50 n^2; any off-diagonal terms left when the cap is reached are
    // ignored by the steps below.
    const std::int64_t max_rotations = checked_mul(50, checked_mul(n, n));
    for (std::int64_t it = 0; it < max_rotations; ++it) {
        // With fewer than two rows no pair is scanned, so largest stays 0 and the loop ends before
        // p or q is used.
        std::size_t p = 0, q = 1;
        double largest = 0.0;
        for (std::size_t i = 0; i + 1 < N; ++i)
            for (std::size_t j = i + 1; j < N; ++j) {
                const double m = std::fabs(A[i * N + j]);
                if (m > largest) {
                    largest = m;
                    p = i;
                    q = j;
                }
            }
        if (largest <= 1e-14) break;

        const double apq = A[p * N + q];
        const double app = A[p * N + p];
        const double aqq = A[q * N + q];
        // This angle makes the new (p, q) element zero in exact arithmetic, so it is stored as 0.
        // For S = [[1, 0.5], [0.5, 1]], theta = pi/4 and the diagonal becomes 0.5 and 1.5.
        const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        const double v = ((s + s) * c) * apq;
        const double s2 = s * s, c2 = c * c;
        A[p * N + p] = s2 * aqq + (c2 * app - v);
        A[q * N + q] = c2 * aqq + (s2 * app + v);
        A[p * N + q] = 0.0;
        A[q * N + p] = 0.0;
        for (std::size_t j = 0; j < N; ++j) {
            if (j == p || j == q) continue;
            const double B = A[j * N + p];
            const double C = A[j * N + q];
            const double jp = c * B + C * (-s);
            const double jq = B * s + C * c;
            A[j * N + p] = A[p * N + j] = jp;
            A[j * N + q] = A[q * N + j] = jq;
        }
        for (std::size_t r = 0; r < N; ++r) {
            const double B = V[r * N + p];
            const double C = V[r * N + q];
            V[r * N + p] = c * B + C * (-s);
            V[r * N + q] = B * s + C * c;
        }
    }

    std::vector<std::size_t> order(N);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return eigenvalue_before(A[a * N + a], A[b * N + b]);
    });
    // The smallest eigenvalue comes first, so testing it covers every term.
    if (N > 0 && !(A[order[0] * N + order[0]] > 0x1p-52)) fail(kSingular);

    std::vector<double> root(N);
    for (std::size_t k = 0; k < N; ++k) root[k] = std::sqrt(A[k * N + k]);
    std::vector<double> W(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            double sum = 0.0;
            // Ascending eigenvalue order adds the largest 1/sqrt terms first.
            for (std::size_t k : order) sum += (V[i * N + k] * V[j * N + k]) / root[k];
            W[i * N + j] = sum;
        }
    out.values = std::move(W);
}

}  // namespace nimbrel
