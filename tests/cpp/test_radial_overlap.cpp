/*
 * These tests check radial_overlap_inverse_sqrt, which writes into its first argument a symmetric
 * matrix W with W S W equal to the identity for a positive definite overlap S stored row-major in
 * a SquareMatrix. They cover small fixed cases, refusal of singular, tiny, negative and non-finite
 * input, random Gram matrices, and an exact match with a Jacobi rotation sequence written out
 * below. The helpers build matrices, capture the refusal message and multiply row-major matrices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/radial_overlap.hpp"

using namespace nimbrel;

namespace {

// Sets n and values independently without checking that values holds n*n entries, so a test can
// pass a mismatched size on purpose.
SquareMatrix matrix(std::int32_t n, std::vector<double> values) {
    SquareMatrix m;
    m.n = n;
    m.values = std::move(values);
    return m;
}

// Returns the invalid_argument text, or a sentinel that no message equals when nothing is thrown,
// so a failed comparison prints which case went wrong.
std::string singular_message(const SquareMatrix& s) {
    SquareMatrix w;
    try {
        radial_overlap_inverse_sqrt(w, s);
    } catch (const std::invalid_argument& e) {
        // w starts default-constructed, so this checks that a refused input leaves the output
        // values empty.
        EXPECT_TRUE(w.values.empty());
        return e.what();
    }
    return "<no invalid_argument>";
}

// Plain i-k-j triple loop over row-major n by n arrays; c starts at zero and each entry is summed
// in increasing k.
std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b, int n) {
    std::vector<double> c(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) c[i * n + j] += a[i * n + k] * b[k * n + j];
    return c;
}

}  // namespace

TEST(RadialOverlap, SmallCases) {
    SquareMatrix w;
    // A 1 by 1 matrix gives 1/sqrt(4) = 0.5, which is exact in binary.
    radial_overlap_inverse_sqrt(w, matrix(1, {4.0}));
    EXPECT_EQ(w.n, 1);
    EXPECT_EQ(w.values, (std::vector<double>{0.5}));

    // Order zero is accepted and gives an empty result rather than an error.
    radial_overlap_inverse_sqrt(w, matrix(0, {}));
    EXPECT_EQ(w.n, 0);
    EXPECT_TRUE(w.values.empty());

    for (int n : {2, 5}) {
        std::vector<double> eye(static_cast<std::size_t>(n * n), 0.0);
        for (int i = 0; i < n; ++i) eye[i * n + i] = 1.0;
        radial_overlap_inverse_sqrt(w, matrix(n, eye));
        // Vector equality: identities must come back exactly, bit for bit.
        EXPECT_EQ(w.values, eye);
    }

    // [[2,1],[1,2]] has eigenvalue 3 along (1,1) and 1 along (1,-1), so S^(-1/2) is (1/sqrt3)/2
    // plus 1/2 on the diagonal and (1/sqrt3)/2 minus 1/2 off it, which are a and b.
    radial_overlap_inverse_sqrt(w, matrix(2, {2, 1, 1, 2}));
    const double a = (1 + 1 / std::sqrt(3.0)) / 2, b = (1 / std::sqrt(3.0) - 1) / 2;
    ASSERT_EQ(w.values.size(), 4u);
    EXPECT_NEAR(w.values[0], a, 1e-15);
    EXPECT_NEAR(w.values[1], b, 1e-15);
    // Symmetry is required exactly, not within a tolerance.
    EXPECT_EQ(w.values[1], w.values[2]);
    EXPECT_EQ(w.values[0], w.values[3]);
}

TEST(RadialOverlap, SingularAndNonFiniteOverlapsFail) {
    const std::string msg = "radial overlap matrix is singular, lower max_radial";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // All-ones has eigenvalue 0; the cases below add zero, a negative value, a positive value as
    // small as 1e-16, NaN off and on the diagonal, and infinity, all refused with one message.
    EXPECT_EQ(singular_message(matrix(2, {1, 1, 1, 1})), msg);
    EXPECT_EQ(singular_message(matrix(1, {0.0})), msg);
    EXPECT_EQ(singular_message(matrix(1, {-1.0})), msg);
    EXPECT_EQ(singular_message(matrix(1, {1e-16})), msg);
    EXPECT_EQ(singular_message(matrix(1, {nan})), msg);
    EXPECT_EQ(singular_message(matrix(3, {1, 0, 0, 0, 1, nan, 0, nan, 1})), msg);
    EXPECT_EQ(singular_message(matrix(2, {1, 0, 0, std::numeric_limits<double>::infinity()})), msg);
    SquareMatrix w;
    // Three values for a 2 by 2 matrix must throw logic_error; invalid_argument derives from
    // logic_error, so either type passes.
    EXPECT_THROW(radial_overlap_inverse_sqrt(w, matrix(2, {1, 0, 0})), std::logic_error);
}

TEST(RadialOverlap, RandomPositiveDefiniteMatrices) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    for (int n : {2, 3, 6, 12}) {
        for (int trial = 0; trial < 4; ++trial) {
            // Gram matrix of random, somewhat correlated functions.
            std::vector<double> m(static_cast<std::size_t>(n * n));
            for (double& v : m) v = g(rng);
            // Adding 2 to the diagonal of random M keeps it well away from singular, so S = M M^T
            // is positive definite.
            for (int i = 0; i < n; ++i) m[i * n + i] += 2.0;
            // s[i][j] sums m[i][k] m[j][k] in increasing k, which is M M^T and bitwise symmetric
            // since the products commute.
            std::vector<double> s(m.size(), 0.0);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    for (int k = 0; k < n; ++k) s[i * n + j] += m[i * n + k] * m[j * n + k];
            SquareMatrix w;
            radial_overlap_inverse_sqrt(w, matrix(n, s));
            ASSERT_EQ(w.n, n);
            // W S W must be the identity within 1e-9 at each order.
            const std::vector<double> wsw = product(product(w.values, s, n), w.values, n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    EXPECT_EQ(w.values[i * n + j], w.values[j * n + i]);
                    EXPECT_NEAR(wsw[i * n + j], i == j ? 1.0 : 0.0, 1e-9) << n << " " << i << " " << j;
                }
        }
    }
}

namespace {

// The rotation sequence written out step by step, row by row, so that a change
// in pivot choice, rotation signs or operation order shows in the last bit.
std::vector<double> jacobi_reference(const std::vector<double>& s, int n) {
    // a holds a copy of S that the rotations drive to diagonal form; v starts as the identity and
    // collects the rotations as columns of eigenvectors.
    std::vector<std::vector<double>> a(n, std::vector<double>(n)), v(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a[i][j] = s[i * n + j];
        v[i][i] = 1.0;
    }
    // At most 50 n^2 rotations; each zeroes the largest off-diagonal entry.
    for (int rotation = 0; rotation < 50 * n * n; ++rotation) {
        int p = 0, q = 1;
        double big = 0.0;
        // Scans the upper triangle in row order with a strict greater-than, so of equal magnitudes
        // the first pair found stays the pivot; for n = 1 the scan is empty and the loop stops at
        // once.
        for (int i = 0; i + 1 < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (std::fabs(a[i][j]) > big) big = std::fabs(a[i][j]), p = i, q = j;
        // The stop test is absolute: off-diagonal magnitudes up to 1e-14 are left as they are.
        if (big <= 1e-14) break;
        // For [[2,1],[1,2]]: atan2(2, 0) = pi/2, so theta = pi/4, sn = cs = sqrt(1/2), x = 1, and
        // the new diagonal is 1 and 3.
        const double theta = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
        const double sn = std::sin(theta), cs = std::cos(theta);
        // The parenthesised grouping is part of what is reproduced; regrouping changes the last
        // bit.
        const double x = ((sn + sn) * cs) * a[p][q];
        const double app = a[p][p], aqq = a[q][q];
        a[p][p] = sn * sn * aqq + (cs * cs * app - x);
        a[q][q] = cs * cs * aqq + (sn * sn * app + x);
        // The pivot pair is set to exactly zero rather than computed.
        a[p][q] = a[q][p] = 0.0;
        // Rows and columns p and q of every other index rotate together, writing both halves to
        // keep a symmetric.
        for (int j = 0; j < n; ++j) {
            if (j == p || j == q) continue;
            const double b = a[j][p], c = a[j][q];
            a[j][p] = a[p][j] = cs * b + c * (-sn);
            a[j][q] = a[q][j] = b * sn + c * cs;
        }
        // V becomes V times the rotation, changing only columns p and q.
        for (int r = 0; r < n; ++r) {
            const double b = v[r][p], c = v[r][q];
            v[r][p] = cs * b + c * (-sn);
            v[r][q] = b * sn + c * cs;
        }
    }
    std::vector<int> order(n);
    for (int k = 0; k < n; ++k) order[k] = k;
    // Eigenvalues sort ascending, stably so equal ones keep index order; this fixes the summation
    // order below.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return a[x][x] < a[y][y]; });
    std::vector<double> w(static_cast<std::size_t>(n * n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            // W[i][j] sums v_ik v_jk / sqrt(lambda_k) in that order, and the commuting product
            // makes W exactly symmetric.
            for (int k : order) sum += (v[i][k] * v[j][k]) / std::sqrt(a[k][k]);
            w[i * n + j] = sum;
        }
    return w;
}

}  // namespace

TEST(RadialOverlap, RotationSequenceIsReproducedBitForBit) {
    // Cases with equal off-diagonal magnitudes exercise the row-order tie-break.
    std::vector<std::pair<int, std::vector<double>>> cases = {
        // Equal off-diagonal magnitudes: the first in row order is the pivot.
        {3, {3, 1, 1, 1, 3, 1, 1, 1, 3}},
        {3, {2, -0.5, 0.5, -0.5, 2, 0.5, 0.5, 0.5, 2}},
        {2, {2, 1, 1, 2}},
    };
    std::mt19937_64 rng(17);
    std::normal_distribution<double> g;
    // Random Gram matrices of order 4 and 7, built as in the previous test.
    for (int n : {4, 7}) {
        std::vector<double> m(static_cast<std::size_t>(n * n)), s(m.size(), 0.0);
        for (double& x : m) x = g(rng);
        for (int i = 0; i < n; ++i) m[i * n + i] += 2.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k) s[i * n + j] += m[i * n + k] * m[j * n + k];
        cases.emplace_back(n, s);
    }
    for (const auto& [n, s] : cases) {
        SquareMatrix w;
        radial_overlap_inverse_sqrt(w, matrix(n, s));
        // Equality of the vectors means every value must agree to the last bit.
        EXPECT_EQ(w.values, jacobi_reference(s, n)) << "order " << n;
    }
}
