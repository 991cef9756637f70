/*
 * Tests the symmetric eigenvalue solvers, the matrix descriptor writer, cell frames and the
 * lower-triangle structure matrices. reference_eigenvalues is a plain Householder reduction of the
 * lower triangle to tridiagonal form, followed by implicitly shifted QL sweeps. The bit-exact
 * tests run it and the library solvers on separate copies of the same input, because both
 * overwrite their matrix. The other solver tests check known spectra and invariants within
 * tolerances. The pair solver is checked per matrix, both for its results and for its failure
 * flags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "functions/matrices/matrix_kernels.hpp"
#include "owned_batch.hpp"

namespace {

using nimbrel::symmetric_eigenvalues;

// The reduction as first written: row j to the diagonal, then column j below
// it. Any faster layout must reproduce it bit for bit.
std::vector<double> reference_eigenvalues(double* A, std::int64_t n) {
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    // Row-major accessor. Every access in the reduction below has column <= row, so only the lower
    // triangle is read or written.
    auto at = [A, n](std::int64_t i, std::int64_t j) -> double& { return A[i * n + j]; };

    // Reduces one row at a time, from the last up. Each step zeroes row i left of column i - 1
    // with a reflection and leaves the subdiagonal in e[i].
    for (std::int64_t i = n - 1; i >= 1; --i) {
        const std::int64_t l = i - 1;
        // The row is divided by the sum of its absolute values, so every square added into h is of
        // a value at most 1 in size.
        double scale = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) scale += std::fabs(at(i, k));
        // An all-zero row needs no reflection; its subdiagonal entry is copied as is, keeping the
        // sign of a zero.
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
        // g takes the sign opposite to f, so f - g adds magnitudes instead of cancelling.
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        // h becomes u.u / 2 for the reflection vector u, which is row i with its last entry
        // replaced by f - g.
        h -= f * g;
        at(i, l) = f - g;
        double sum_f = 0.0;
        // e[j] temporarily holds (A u / h)[j]. The two k loops read A[j][k] and A[k][j], so the
        // product draws only on the lower triangle.
        for (std::int64_t j = 0; j <= l; ++j) {
            g = 0.0;
            for (std::int64_t k = 0; k <= j; ++k) g += at(j, k) * at(i, k);
            for (std::int64_t k = j + 1; k <= l; ++k) g += at(k, j) * at(i, k);
            e[j] = g / h;
            sum_f += e[j] * at(i, j);
        }
        // hh = u.p / (2h). e[j] then becomes q = p - hh u, and the lower triangle is updated by A
        // -= u q^T + q u^T.
        const double hh = sum_f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
            f = at(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (std::int64_t k = 0; k <= j; ++k) at(j, k) -= (f * e[k] + g * at(i, k));
        }
    }
    // The diagonal now holds the tridiagonal's diagonal. Shifting e down one place makes e[i]
    // couple d[i] and d[i+1], and the last coupling is zero.
    for (std::int64_t i = 0; i < n; ++i) d[i] = at(i, i);
    for (std::int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    if (n > 0) e[n - 1] = 0.0;

    for (std::int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            std::int64_t m = l;
            // m is the first index where e[m] adds nothing to |d[m]| + |d[m+1]| in floating point,
            // which splits the matrix there. A NaN never passes this test, so such input runs into
            // the 100-sweep limit and throws.
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (iterations == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            ++iterations;
            // The shift comes from the leading 2 by 2 block, and copysign makes g + r add
            // magnitudes.
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            for (std::int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                // Each rotation divides by the larger of f and g, so c and s stay within 1 in
                // size.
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
            // After the sweep, d[l] takes the accumulated change p, e[l] takes the last rotated
            // value, and e[m] is zeroed at the split found above.
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    // Eigenvalues come back in the order the sweeps leave them, unsorted, and the bit tests
    // compare them position by position.
    return d;
}

// Takes the matrix by value because the solver overwrites it, and sorts so that results compare
// with ascending known spectra.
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
    // The eigenvalues of [[p, q], [q, r]] are the diagonal mean plus or minus hypot of half the
    // diagonal difference and q: 37 ± hypot(-36.5, 8).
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
    // The second-difference matrix has eigenvalues 2 - 2 cos(k pi / (n + 1)), which rise with k
    // and so match the sorted order.
    for (int k = 1; k <= n; ++k) EXPECT_NEAR(got[k - 1], 2.0 - 2.0 * std::cos(k * M_PI / (n + 1)), 1e-13);
}

TEST(SymmetricEigenvalues, RandomMatricesKeepTraceAndFrobeniusNorm) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    for (int n : {3, 8, 17}) {
        std::vector<double> a(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = u(rng);
        // frob is the squared Frobenius norm, which equals the sum of squared eigenvalues just as
        // the trace equals their sum. Both checks scale their tolerance by it.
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
    // NaN off the diagonal keeps every split test false, so the solver is expected to throw with
    // exactly this message.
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
        // 'none' and 'sorted_l2' write 3 * 3 = 9 values, and the eigenspectrum writes 3.
        // buffer[width] is the last slot written, beyond the 2 by 2 matrix's entries, so it must
        // be zero.
        const std::int64_t width = eigen ? 3 : 9;
        std::vector<double> buffer(width + 2, guard);
        nimbrel::finish_matrix_descriptor(m, 2, 3, permutation, buffer.data() + 1);
        EXPECT_EQ(buffer.front(), guard);
        EXPECT_EQ(buffer.back(), guard);
        EXPECT_EQ(buffer[width], 0.0);
    }
}

TEST(CellFrame, InverseAndVolume) {
    // Rows are cell vectors. The matrix is lower triangular, so its volume is 2 * 3 * 4 = 24, and
    // cell times inv must give the identity.
    const double cell[9] = {2, 0, 0, 1, 3, 0, 0.5, 0.25, 4};
    const nimbrel::CellFrame f = nimbrel::cell_frame(cell);
    EXPECT_DOUBLE_EQ(f.volume, 24.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0.0;
            for (int k = 0; k < 3; ++k) v += cell[3 * i + k] * f.inv[k][j];
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-15);
        }
    // A cell with volume 1e-15 is expected to be rejected.
    const double flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1e-15};
    EXPECT_THROW(nimbrel::cell_frame(flat), std::invalid_argument);
}

TEST(SymmetricEigenvalues, ContiguousLayoutMatchesReferenceBitForBit) {
    // Sizes across the four-row blocks, lower triangles only (the upper one is
    // scratch), zero rows for the no-reduction branch, signed zeros.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    // n starts at 0, where both solvers must return an empty result, and runs across many
    // multiples of four.
    for (int n = 0; n <= 70; ++n) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<double> a(static_cast<std::size_t>(n) * n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) a[i * n + j] = j <= i ? u(rng) : 1e300 * u(rng);
            if (variant == 1 && n > 2)
                for (int j = 0; j < n; ++j) a[(n / 2) * n + j] = a[j * n + n / 2] = j == n / 2 ? 1.0 : -0.0;
            if (variant == 2)
                for (int i = 0; i < n; ++i) a[i * n + i] = 0.0;
            // Separate copies, since both solvers overwrite their matrix.
            std::vector<double> b = a;
            const std::vector<double> want = reference_eigenvalues(a.data(), n);
            const std::vector<double> got = symmetric_eigenvalues(b.data(), n);
            ASSERT_EQ(want.size(), got.size());
            // memcmp tells signed zeros and NaN payloads apart, which ASSERT_EQ on doubles would
            // not.
            for (std::size_t k = 0; k < want.size(); ++k)
                ASSERT_EQ(std::memcmp(&want[k], &got[k], sizeof(double)), 0) << "n=" << n << " k=" << k;
        }
    }
}

// Same fill as the bit-exact test: a random lower triangle, with values near 1e300 above it.
std::vector<double> random_lower(std::mt19937_64& rng, int n) {
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[i * n + j] = j <= i ? u(rng) : 1e300 * u(rng);
    return a;
}

// Equal when sizes and all bytes match, so NaNs with the same bits are equal and 0.0 differs from
// -0.0.
bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

TEST(SymmetricEigenvaluesPair, EachMatrixMatchesTheReferenceBitForBit) {
    // Unequal sizes, so one chain runs on alone once the other is done; zero
    // rows for the no-reduction branch.
    std::mt19937_64 rng(11);
    for (int n0 : {2, 3, 9, 17, 64, 70}) {
        for (int n1 : {2, 5, 16, 64, 71}) {
            std::vector<double> a0 = random_lower(rng, n0), a1 = random_lower(rng, n1);
            // For n1 above 4, row and column 3 of a1 become zero apart from 2.0 on the diagonal.
            if (n1 > 4)
                for (int j = 0; j < n1; ++j) a1[3 * n1 + j] = a1[j * n1 + 3] = j == 3 ? 2.0 : 0.0;
            std::vector<double> r0 = a0, r1 = a1;
            const std::vector<double> want0 = reference_eigenvalues(r0.data(), n0);
            const std::vector<double> want1 = reference_eigenvalues(r1.data(), n1);
            std::vector<double> got0, got1;
            // The pair solver fills got0 and got1 and returns one success flag per matrix.
            const std::array<bool, 2> ok = nimbrel::symmetric_eigenvalues_pair(a0.data(), n0, a1.data(), n1,
                                                                               got0, got1);
            ASSERT_TRUE(ok[0] && ok[1]) << n0 << " " << n1;
            ASSERT_TRUE(same_bits(want0, got0)) << "n0=" << n0 << " n1=" << n1;
            ASSERT_TRUE(same_bits(want1, got1)) << "n0=" << n0 << " n1=" << n1;
        }
    }
}

TEST(SymmetricEigenvaluesPair, ReportsWhichSolverFailedAndFinishesTheOther) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937_64 rng(5);
    for (int failing = 0; failing < 2; ++failing) {
        // bad is a 2 by 2 matrix with NaN off the diagonal, which cannot converge. It takes each
        // slot in turn, so both flag positions get checked.
        std::vector<double> good = random_lower(rng, 12), bad = {1, nan, nan, 2};
        std::vector<double> copy = good;
        const std::vector<double> want = reference_eigenvalues(copy.data(), 12);
        std::vector<double> d0, d1;
        const std::array<bool, 2> ok = failing == 0 ? nimbrel::symmetric_eigenvalues_pair(
                                                          bad.data(), 2, good.data(), 12, d0, d1)
                                                    : nimbrel::symmetric_eigenvalues_pair(
                                                          good.data(), 12, bad.data(), 2, d0, d1);
        EXPECT_EQ(ok[0], failing != 0);
        EXPECT_EQ(ok[1], failing == 0);
        // The good matrix's eigenvalues must still match the reference bit for bit, even though
        // its partner fails.
        EXPECT_TRUE(same_bits(failing == 0 ? d1 : d0, want));
    }
}

TEST(StructureMatrices, LowerPartIsTheLowerTriangleOfTheFullMatrix) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-4.0, 9.0);
    nimbrel::test_support::OwnedBatch owned;
    std::vector<double> pos;
    for (int k = 0; k < 3 * 7; ++k) pos.push_back(u(rng));
    // The byte comparison below also holds for the non-finite entry this pair gives.
    pos[3] = pos[0], pos[4] = pos[1], pos[5] = pos[2];  // coincident pair: +inf for Coulomb
    owned.add({6, 0, 0, 1, 5, 0, -1, 0.5, 4}, pos);
    owned.numbers = {1, 8, 6, 1, 14, 8, 1};
    const nimbrel::StructureBatch b = owned.view();
    const int n = 7;
    using nimbrel::MatrixPart;
    for (int which = 0; which < 2; ++which) {
        const auto build = [&](MatrixPart part) {
            return which == 0 ? nimbrel::coulomb_matrix(b, 0, 2.4, part)
                              : nimbrel::sine_matrix(b, 0, 2.4, part);
        };
        const nimbrel::StructureMatrix full = build(MatrixPart::Full), lower = build(MatrixPart::Lower);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // Lower must match Full byte for byte on and below the diagonal, and must be +0.0
                // above it.
                const double want = j <= i ? full[i * n + j] : 0.0;
                EXPECT_EQ(std::memcmp(&lower[i * n + j], &want, sizeof want), 0)
                    << which << " " << i << " " << j;
            }
    }
}

}  // namespace
