#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "functions/matrices/matrix_kernels.hpp"

namespace {

using nimbrel::symmetric_eigenvalues;

// The reduction as first written: row j to the diagonal, then column j below
// it. Any faster layout must reproduce it bit for bit.
std::vector<double> reference_eigenvalues(double* A, std::int64_t n) {
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    auto at = [A, n](std::int64_t i, std::int64_t j) -> double& { return A[i * n + j]; };

    for (std::int64_t i = n - 1; i >= 1; --i) {
        const std::int64_t l = i - 1;
        double scale = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) scale += std::fabs(at(i, k));
        if (scale == 0.0) {
            e[i] = at(i, l);
            continue;
        }
        double h = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) {
            at(i, k) /= scale;
            h += at(i, k) * at(i, k);
        }
        double f = at(i, l);
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        at(i, l) = f - g;
        double sum_f = 0.0;
        for (std::int64_t j = 0; j <= l; ++j) {
            g = 0.0;
            for (std::int64_t k = 0; k <= j; ++k) g += at(j, k) * at(i, k);
            for (std::int64_t k = j + 1; k <= l; ++k) g += at(k, j) * at(i, k);
            e[j] = g / h;
            sum_f += e[j] * at(i, j);
        }
        const double hh = sum_f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
            f = at(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (std::int64_t k = 0; k <= j; ++k) at(j, k) -= (f * e[k] + g * at(i, k));
        }
    }
    for (std::int64_t i = 0; i < n; ++i) d[i] = at(i, i);
    for (std::int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    if (n > 0) e[n - 1] = 0.0;

    for (std::int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            std::int64_t m = l;
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (iterations == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            ++iterations;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            for (std::int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c *= s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s *= c;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    return d;
}

std::vector<double> sorted_eigenvalues(std::vector<double> a, std::int64_t n) {
    std::vector<double> lambda = symmetric_eigenvalues(a.data(), n);
    std::sort(lambda.begin(), lambda.end());
    return lambda;
}

TEST(SymmetricEigenvalues, DiagonalMatrixGivesItsDiagonal) {
    // Zero off-diagonal rows take the no-reduction branch.
    const std::vector<double> a = {3, 0, 0, 0, -1, 0, 0, 0, 2};
    EXPECT_EQ(sorted_eigenvalues(a, 3), (std::vector<double>{-1, 2, 3}));
}

TEST(SymmetricEigenvalues, TwoByTwoClosedForm) {
    const double p = 0.5, q = 8.0, r = 73.5;
    const double mean = 0.5 * (p + r), half = std::hypot(0.5 * (p - r), q);
    const std::vector<double> got = sorted_eigenvalues({p, q, q, r}, 2);
    EXPECT_NEAR(got[0], mean - half, 1e-13 * half);
    EXPECT_NEAR(got[1], mean + half, 1e-13 * half);
}

TEST(SymmetricEigenvalues, TridiagonalToeplitzSpectrum) {
    const int n = 12;
    std::vector<double> a(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        a[i * n + i] = 2.0;
        if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = -1.0;
    }
    const std::vector<double> got = sorted_eigenvalues(a, n);
    for (int k = 1; k <= n; ++k) EXPECT_NEAR(got[k - 1], 2.0 - 2.0 * std::cos(k * M_PI / (n + 1)), 1e-13);
}

TEST(SymmetricEigenvalues, RandomMatricesKeepTraceAndFrobeniusNorm) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    for (int n : {3, 8, 17}) {
        std::vector<double> a(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = u(rng);
        double trace = 0.0, frob = 0.0;
        for (int i = 0; i < n; ++i) trace += a[i * n + i];
        for (double v : a) frob += v * v;
        const std::vector<double> got = sorted_eigenvalues(a, n);
        double sum = 0.0, squares = 0.0;
        for (double l : got) sum += l, squares += l * l;
        EXPECT_NEAR(sum, trace, 1e-11 * frob);
        EXPECT_NEAR(squares, frob, 1e-11 * frob);
    }
}

TEST(SymmetricEigenvalues, RepeatedEigenvalue) {
    // I + 1 1^T: one eigenvalue n + 1, the rest 1.
    const int n = 5;
    std::vector<double> a(n * n, 1.0);
    for (int i = 0; i < n; ++i) a[i * n + i] = 2.0;
    const std::vector<double> got = sorted_eigenvalues(a, n);
    for (int k = 0; k < n - 1; ++k) EXPECT_NEAR(got[k], 1.0, 1e-13);
    EXPECT_NEAR(got[n - 1], 6.0, 1e-13);
}

TEST(SymmetricEigenvalues, NanNeverConverges) {
    std::vector<double> a = {1, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::quiet_NaN(), 2};
    try {
        symmetric_eigenvalues(a.data(), 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "symmetric eigensolver failed to converge");
    }
}

TEST(FinishMatrixDescriptor, WritesExactlyTheRowWidth) {
    // Guards around the row catch writes past its end.
    const double guard = -12345.0;
    for (const char* permutation : {"none", "sorted_l2", "eigenspectrum"}) {
        nimbrel::StructureMatrix m = {1.0, 2.0, 2.0, 5.0};
        const bool eigen = std::string(permutation) == "eigenspectrum";
        const std::int64_t width = eigen ? 3 : 9;
        std::vector<double> buffer(width + 2, guard);
        nimbrel::finish_matrix_descriptor(m, 2, 3, permutation, buffer.data() + 1);
        EXPECT_EQ(buffer.front(), guard);
        EXPECT_EQ(buffer.back(), guard);
        EXPECT_EQ(buffer[width], 0.0);
    }
}

TEST(CellFrame, InverseAndVolume) {
    const double cell[9] = {2, 0, 0, 1, 3, 0, 0.5, 0.25, 4};
    const nimbrel::CellFrame f = nimbrel::cell_frame(cell);
    EXPECT_DOUBLE_EQ(f.volume, 24.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0.0;
            for (int k = 0; k < 3; ++k) v += cell[3 * i + k] * f.inv[k][j];
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-15);
        }
    const double flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1e-15};
    EXPECT_THROW(nimbrel::cell_frame(flat), std::invalid_argument);
}

TEST(SymmetricEigenvalues, ContiguousLayoutMatchesReferenceBitForBit) {
    // Sizes across the four-row blocks, lower triangles only (the upper one is
    // scratch), zero rows for the no-reduction branch, signed zeros.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int n = 0; n <= 70; ++n) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<double> a(static_cast<std::size_t>(n) * n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) a[i * n + j] = j <= i ? u(rng) : 1e300 * u(rng);
            if (variant == 1 && n > 2)
                for (int j = 0; j < n; ++j) a[(n / 2) * n + j] = a[j * n + n / 2] = j == n / 2 ? 1.0 : -0.0;
            if (variant == 2)
                for (int i = 0; i < n; ++i) a[i * n + i] = 0.0;
            std::vector<double> b = a;
            const std::vector<double> want = reference_eigenvalues(a.data(), n);
            const std::vector<double> got = symmetric_eigenvalues(b.data(), n);
            ASSERT_EQ(want.size(), got.size());
            for (std::size_t k = 0; k < want.size(); ++k)
                ASSERT_EQ(std::memcmp(&want[k], &got[k], sizeof(double)), 0) << "n=" << n << " k=" << k;
        }
    }
}

}  // namespace
