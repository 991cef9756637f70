#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "calculators/quorl_mlff/quorl_mlff_basis.hpp"
#include "calculators/quorl_mlff/quorl_mlff_kernel.hpp"
#include "calculators/quorl_mlff/quorl_mlff_options.hpp"

using namespace nimbrel;

namespace {

// Closed forms of j_0 ... j_5, accurate where x is not small against l.
double closed_bessel(int l, double x) {
    const double s = std::sin(x), c = std::cos(x);
    const double x2 = x * x, x3 = x2 * x, x4 = x2 * x2, x5 = x4 * x, x6 = x3 * x3;
    switch (l) {
        case 0: return s / x;
        case 1: return s / x2 - c / x;
        case 2: return (3 / x3 - 1 / x) * s - 3 * c / x2;
        case 3: return (15 / x4 - 6 / x2) * s - (15 / x3 - 1 / x) * c;
        case 4: return (105 / x5 - 45 / x3 + 1 / x) * s - (105 / x4 - 10 / x2) * c;
        case 5: return (945 / x6 - 420 / x4 + 15 / x2) * s - (945 / x5 - 105 / x3 + 1 / x) * c;
    }
    throw std::logic_error("no closed form");
}

QUORLMlffOptions options(std::int32_t n_radial = 8, std::int32_t l_max = 4, double r_cut = 6.0) {
    QUORLMlffOptions o;
    o.species = {1};
    o.n_radial = n_radial;
    o.l_max = l_max;
    o.r_cut = r_cut;
    return o;
}

}  // namespace

TEST(QuorlBessel, RecurrenceMatchesClosedForms) {
    for (int l = 0; l <= 5; ++l)
        for (double x : {0.7, 1.3, 2.9, 4.4934, 6.0, 9.5, 17.25, 31.0}) {
            if (x < l) continue;  // the upward recurrence loses digits there
            EXPECT_NEAR(quorl_mlff_spherical_bessel(l, x), closed_bessel(l, x), 2e-14) << l << " " << x;
        }
}

TEST(QuorlBessel, SeriesBelowTheBoundaryRecurrenceFromIt) {
    const double edge = 1e-4;
    const double below = std::nextafter(edge, 0.0);
    // 1e-4 itself takes the recurrence: the zero search starts from that value.
    EXPECT_EQ(quorl_mlff_spherical_bessel(0, edge), std::sin(edge) / edge);
    EXPECT_EQ(quorl_mlff_spherical_bessel(1, edge), std::sin(edge) / (edge * edge) - std::cos(edge) / edge);
    EXPECT_EQ(quorl_mlff_spherical_bessel(0, below), 1.0 - below * below / 6.0);
    EXPECT_EQ(quorl_mlff_spherical_bessel(2, below),
              std::pow(below, 2.0) / 15.0 * (1.0 - below * below / 14.0));
    EXPECT_EQ(quorl_mlff_spherical_bessel(3, 0.0), 0.0);
    EXPECT_EQ(quorl_mlff_spherical_bessel(0, 0.0), 1.0);
    // Odd degrees are odd functions on the series branch too.
    EXPECT_EQ(quorl_mlff_spherical_bessel(1, -below), -quorl_mlff_spherical_bessel(1, below));
    EXPECT_NEAR(quorl_mlff_spherical_bessel(1, below), below / 3.0 * (1.0 - below * below / 10.0), 1e-20);
    // A degree whose double factorial overflows gives 0, not NaN.
    EXPECT_EQ(quorl_mlff_spherical_bessel(200, 5e-5), 0.0);
}

TEST(QuorlGaussLegendre, SymmetricAscendingAndExactForPolynomials) {
    const QUORLMlffQuadrature q = quorl_mlff_gauss_legendre();
    const int n = kQuorlQuadraturePoints;
    double weight_sum = 0.0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(q.nodes[i], -q.nodes[n - 1 - i]);
        EXPECT_EQ(q.weights[i], q.weights[n - 1 - i]);
        if (i > 0) EXPECT_LT(q.nodes[i - 1], q.nodes[i]);
        EXPECT_GT(q.weights[i], 0.0);
        weight_sum += q.weights[i];
    }
    EXPECT_GT(q.nodes[0], -1.0);
    // The weights take P' from the last Newton step's starting point, which
    // leaves them some 1.5e-14 short; otherwise exact up to degree 479.
    EXPECT_NEAR(weight_sum, 2.0, 5e-14);
    for (int k : {1, 2, 7, 30, 101, 200, 478}) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += q.weights[i] * std::pow(q.nodes[i], k);
        EXPECT_NEAR(sum, k % 2 ? 0.0 : 2.0 / (k + 1), 5e-14) << k;
    }
}

TEST(QuorlRadialBasis, DefaultZerosCountsAndNorms) {
    const QUORLMlffOptions o = options();
    const QUORLMlffRadialBasis b = build_quorl_mlff_radial_basis(o);
    ASSERT_EQ(b.zeros.size(), 5u);
    EXPECT_EQ(b.counts, (std::vector<std::int32_t>{8, 7, 7, 6, 6}));
    for (int n = 0; n < 8; ++n) {
        const double z = (n + 1) * 3.141592653589793;
        EXPECT_NEAR(b.zeros[0][n], z, 4 * std::numeric_limits<double>::epsilon() * z);
    }
    const double first[] = {4.493409457909064, 5.763459196894550, 6.987932000500520, 8.182561452571243};
    for (int l = 1; l <= 4; ++l) {
        ASSERT_EQ(b.zeros[l].size(), 8u);
        EXPECT_NEAR(b.zeros[l][0], first[l - 1], 1e-13);
        for (int n = 0; n < 8; ++n) {
            const double z = b.zeros[l][n];
            if (n > 0) EXPECT_GT(z, b.zeros[l][n - 1] + 2.0);
            EXPECT_NEAR(closed_bessel(l, z), 0.0, 1e-15);
        }
    }
    // Where j_l(z) = 0: the integral of r^2 j_l(z r / rc)^2 over [0, rc] is
    // rc^3 j_(l+1)(z)^2 / 2. The upward recurrence near r = 0 costs the
    // higher degrees some digits.
    for (int l = 0; l <= 4; ++l) {
        ASSERT_EQ(b.norms[l].size(), static_cast<std::size_t>(b.counts[l]));
        for (int n = 0; n < b.counts[l]; ++n) {
            const double want = std::sqrt(o.r_cut * o.r_cut * o.r_cut / 2.0) *
                                std::fabs(closed_bessel(l + 1, b.zeros[l][n]));
            EXPECT_NEAR(b.norms[l][n], want, (l < 3 ? 1e-13 : 1e-9) * want) << l << " " << n;
        }
    }
}

TEST(QuorlRadialBasis, CountsFollowTheSmallestLastZero) {
    // One zero per degree: the smallest is that of j_0 (pi), and no other
    // degree has a zero below it, yet each keeps one function.
    const QUORLMlffRadialBasis one = build_quorl_mlff_radial_basis(options(1, 3));
    EXPECT_EQ(one.counts, (std::vector<std::int32_t>{1, 1, 1, 1}));
    // l_max 0 keeps every zero.
    EXPECT_EQ(build_quorl_mlff_radial_basis(options(5, 0)).counts, (std::vector<std::int32_t>{5}));
    EXPECT_EQ(build_quorl_mlff_radial_basis(options(3, 1)).counts, (std::vector<std::int32_t>{3, 2}));
}

TEST(QuorlRadialBasis, HugeCutoffIsRefusedNotNaN) {
    try {
        build_quorl_mlff_radial_basis(options(8, 4, 1e200));
        FAIL() << "built a basis with non-finite norms";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not construct QUORL-MLFF radial basis zeros");
    }
}

// The up-front refusal stands for the work it skips only while the values
// behind it hold: at that degree j_l squared overflows wherever the first
// norm looks, so no cutoff could give a finite table.
TEST(QuorlRadialBasis, RefusedDegreeOverflowsAcrossTheFirstNorm) {
    const std::int32_t l = kQuorlUnbuildableDegree;
    for (int i = 0; i <= 30000; ++i) {
        const double x = 1e-4 + (3.0 - 1e-4) * i / 30000.0;
        const double j = quorl_mlff_spherical_bessel(l, x);
        ASSERT_FALSE(std::isfinite(j * j)) << x;
    }
}

TEST(QuorlSizes, FeatureBoundFitsSixtyFourBits) {
    QUORLMlffOptions o = options(INT32_MAX, 3);
    EXPECT_TRUE(quorl_mlff_sizes_fit(o));  // 4 u (u + 1) / 2 + u < 2^63
    o.l_max = 4;
    EXPECT_FALSE(quorl_mlff_sizes_fit(o));
    o = options(1 << 30, 4);
    EXPECT_TRUE(quorl_mlff_sizes_fit(o));
    o.species = {1, 2};
    EXPECT_FALSE(quorl_mlff_sizes_fit(o));
    EXPECT_TRUE(quorl_mlff_sizes_fit(options(1, INT32_MAX)));
    EXPECT_FALSE(quorl_mlff_sizes_fit(options(INT32_MAX, INT32_MAX)));
}

TEST(QuorlSizes, BoundCountsOnlyTheEnabledBlocks) {
    // u = 2^31 channels: four degrees of angular pairs pass 2^63, while the
    // radial block alone is 2^31 values and its tables a few megabytes.
    QUORLMlffOptions o = options(1 << 15, 3);
    o.species.resize(1 << 16);
    EXPECT_FALSE(quorl_mlff_sizes_fit(o));
    o.include_angular = false;
    EXPECT_TRUE(quorl_mlff_sizes_fit(o));
    o.include_radial = false;  // refused later, by the block check
    EXPECT_TRUE(quorl_mlff_sizes_fit(o));
    o.n_radial = o.l_max = INT32_MAX;  // the zeros table alone overflows
    EXPECT_FALSE(quorl_mlff_sizes_fit(o));
}

TEST(QuorlFeatureCount, BlocksAsEnabled) {
    QUORLMlffOptions o = options();
    o.species = {1, 8, 6};
    const std::vector<std::int32_t> counts{8, 7, 7, 6, 6};
    auto pairs = [](std::int64_t u) { return u * (u + 1) / 2; };
    const std::int64_t angular = pairs(24) + 2 * pairs(21) + 2 * pairs(18);
    EXPECT_EQ(quorl_mlff_feature_count(o, counts), 24 + angular);
    o.include_radial = false;
    EXPECT_EQ(quorl_mlff_feature_count(o, counts), angular);
    o.include_radial = true;
    o.include_angular = false;
    EXPECT_EQ(quorl_mlff_feature_count(o, counts), 24);
}

TEST(QuorlCutoff, ValuesAtTheirJoints) {
    const double rc = 5.0;
    for (int kind = 0; kind <= 3; ++kind) {
        EXPECT_EQ(quorl_mlff_cutoff(kind, std::nextafter(rc, 10.0), rc), 0.0) << kind;
        EXPECT_EQ(quorl_mlff_cutoff(kind, rc, rc), 0.0) << kind;
    }
    EXPECT_NEAR(quorl_mlff_cutoff(0, 2.5, rc), 0.5, 1e-16);
    EXPECT_EQ(quorl_mlff_cutoff(1, 2.4, rc), 1.0);   // x < -1
    EXPECT_EQ(quorl_mlff_cutoff(1, 2.5, rc), 1.0);   // x = -1: (-1 + 3 + 2) / 4
    EXPECT_EQ(quorl_mlff_cutoff(1, 3.75, rc), 0.5);  // x = 0
    // PolySwitch switches on at rc - 0.5, continuously.
    EXPECT_EQ(quorl_mlff_cutoff(2, 4.5, rc), 1.0);
    EXPECT_NEAR(quorl_mlff_cutoff(2, std::nextafter(4.5, 5.0), rc), 1.0, 1e-14);
    EXPECT_LT(quorl_mlff_cutoff(2, 4.75, rc), 1.0);
    EXPECT_GT(quorl_mlff_cutoff(2, 4.75, rc), 0.0);
    // Below a cutoff of 0.5 it switches on at half the cutoff.
    EXPECT_EQ(quorl_mlff_cutoff(2, 0.2, 0.4), 1.0);
    EXPECT_LT(quorl_mlff_cutoff(2, 0.21, 0.4), 1.0);
    for (double r : {0.5, 3.0, 4.6, 4.9}) {
        const double damping = 1.0 + std::pow(r / 2.0, 7.0);
        EXPECT_EQ(quorl_mlff_cutoff(3, r, rc), quorl_mlff_cutoff(2, r, rc) / damping) << r;
    }
}
