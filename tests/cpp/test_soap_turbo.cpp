/*
 * Checks the SOAP-turbo building blocks against independent references. Scaled Bessel factors are
 * compared with a power series, and basis overlap matrices with Gauss-Legendre quadrature. The
 * inverse square root of the overlap must turn it into the identity, and compression matrices are
 * checked for row structure and weights. Feature-count overflow and compression-text parsing are
 * tested too. The local helpers supply the reference values and a two-species option set that the
 * compression tests share.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculators/soap_turbo/soap_turbo_calculator.hpp"
#include "calculators/soap_turbo/soap_turbo_expansion.hpp"
#include "calculators/soap_turbo/soap_turbo_options.hpp"

using namespace nimbrel;

namespace {

// e^-z i_l(z) from its power series.
double scaled_bessel(double z, int l) {
    double term = std::pow(z, l);
    // The series starts at z^l/(2l+1)!!, so for l = 2 the first term is z^2 divided by 1·3·5 = 15.
    for (int k = 1; k <= 2 * l + 1; k += 2) term /= k;
    double total = 0.0;
    for (int k = 1; k < 400; ++k) {
        total += term;
        // Each term is the previous one times (z²/2)/(k(2l+2k+1)). For z ≥ 0 every term is
        // positive, so the total only grows.
        term *= (z * z / 2.0) / (k * (2.0 * l + 2.0 * k + 1.0));
        // The loop stops once a term is below 1e-18 of the running total, or after 399 terms.
        if (term < 1e-18 * total) break;
    }
    // The e^-z factor is applied only at the end. Even at z = 300 the unscaled sum is near e^300,
    // which a double holds.
    return std::exp(-z) * total;
}

// Gauss-Legendre nodes and weights on [0, 1].
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
    x.resize(n);
    w.resize(n);
    for (int i = 0; i < n; ++i) {
        // The starting guess is placed near the i-th root of P_n. dp lives outside the Newton loop
        // because the weight needs the derivative at the final root.
        double t = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0, p1 = t;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2.0 * k - 1.0) * t * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            // The derivative of P_n at t follows from P_n and P_{n-1}: n(tP_n − P_{n−1})/(t²−1).
            dp = n * (t * p1 - p0) / (t * t - 1.0);
            const double dt = p1 / dp;
            t -= dt;
            if (std::fabs(dt) < 1e-16) break;
        }
        // Maps the root from [-1, 1] to [0, 1]. The usual weight 2/((1−t²)P'²) is halved by the
        // change of interval.
        x[i] = 0.5 * (t + 1.0);
        w[i] = 1.0 / ((1.0 - t * t) * dp * dp);
    }
}

// Two species with three radial functions each give 6 channels. These form 21 unordered channel
// pairs, and with l = 0..2 that makes the 63 compression sources counted below.
SoapTurboOptions two_species(std::string compression) {
    SoapTurboOptions o;
    o.species = {1, 8};
    o.alpha_max = {3, 3};
    o.l_max = 2;
    o.atom_sigma_r = o.atom_sigma_t = {0.5, 0.5};
    o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = {0.0, 0.0};
    o.amplitude_scaling = o.central_weight = {1.0, 1.0};
    o.compression = std::move(compression);
    return o;
}

}  // namespace

// At z = 0 only the l = 0 factor is nonzero. For z = 1e-15 the values must equal the leading
// series terms bit for bit, which shows a separate small-argument branch is taken.
TEST(SoapTurboBessel, BranchesAtZeroAndTinyArguments) {
    std::vector<double> b(6);
    soap_turbo_bessel_factors(0.0, 5, b.data());
    EXPECT_EQ(b, (std::vector<double>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    const double z = 1e-15;
    soap_turbo_bessel_factors(z, 5, b.data());
    EXPECT_EQ(b[0], 1.0 - z);
    EXPECT_EQ(b[1], (z - z * z) / 3.0);
    EXPECT_EQ(b[2], std::pow(z, 2) / 15.0);
    EXPECT_EQ(b[5], std::pow(z, 5) / (3.0 * 5 * 7 * 9 * 11));
}

// Each factor must agree with the series to a relative 1e-10 for every l up to 6, at arguments
// from 4 to 300.
TEST(SoapTurboBessel, MatchesTheSeriesWhereTheRecurrenceIsStable) {
    for (double z : {4.0, 12.5, 40.0, 300.0}) {
        std::vector<double> b(7);
        soap_turbo_bessel_factors(z, 6, b.data());
        for (int l = 0; l <= 6; ++l)
            EXPECT_NEAR(b[l], scaled_bessel(z, l), 1e-10 * scaled_bessel(z, l)) << z << " " << l;
    }
}

// A 60-point rule is exact for polynomials up to degree 119, far above the degree 14 needed here.
// The corner entries are 1 because, for i = j = 0, sqrt(7·7)·∫(1−x)^6 dx = 7/7.
TEST(SoapTurboBasis, PolynomialOverlapIsTheGramMatrix) {
    std::vector<double> x, w;
    gauss_legendre(60, x, w);
    const int n = 5;
    const std::vector<double> s = soap_turbo_overlap_matrix(n, false, 0.1);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double q = 0.0;
            for (std::size_t k = 0; k < x.size(); ++k)
                q += w[k] * std::sqrt((2.0 * i + 7) * (2.0 * j + 7)) * std::pow(1.0 - x[k], i + j + 6);
            EXPECT_NEAR(s[i * n + j], q, 1e-13);
            EXPECT_EQ(s[i * n + j], s[j * n + i]);
        }
    EXPECT_EQ(s[0], 1.0);
    EXPECT_EQ(s[4 * n + 4], 1.0);
}

// The last row and column hold overlaps between the polynomials and the Gaussian. The squared
// Gaussian, 2/(σ√π)·e^(−x²/σ²), integrates to 1 over [0, ∞), which is why s[n*n−1] is 1.
TEST(SoapTurboBasis, GaussianOverlapsMatchQuadrature) {
    std::vector<double> x, w;
    gauss_legendre(200, x, w);
    const int n = 6;
    const double sigma = 0.1;  // the recurrence drops terms of order exp(-1 / 2 sigma^2)
    const std::vector<double> s = soap_turbo_overlap_matrix(n, true, sigma);
    for (int j = 0; j < n - 1; ++j) {
        double q = 0.0;
        for (std::size_t k = 0; k < x.size(); ++k)
            q += w[k] * std::sqrt(2.0 * j + 7.0) * std::pow(1.0 - x[k], j + 3) * std::sqrt(2.0) /
                 (std::sqrt(sigma) * std::pow(M_PI, 0.25)) * std::exp(-x[k] * x[k] / (2 * sigma * sigma));
        EXPECT_NEAR(s[j * n + n - 1], q, 1e-12) << j;
        EXPECT_EQ(s[j * n + n - 1], s[(n - 1) * n + j]);
    }
    EXPECT_EQ(s[n * n - 1], 1.0);
}

TEST(SoapTurboBasis, InverseSquareRootOrthonormalises) {
    // Runs for both species, with alpha_max 6 and 4. W·S·W must come out as the identity within
    // 1e-6.
    SoapTurboOptions o = two_species("");
    o.basis = kSoapTurboPoly3Gauss;
    o.alpha_max = {6, 4};
    for (std::size_t k = 0; k < 2; ++k) {
        const SoapTurboSpeciesBasis b = build_soap_turbo_species_basis(o, k);
        const int n = b.alpha_max;
        const std::vector<double> s = soap_turbo_overlap_matrix(n, true, b.sigma_ratio);
        const std::vector<double>& W = b.inverse_sqrt_overlap;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // The rotations stop at an absolute off-diagonal size, which
                // the smallest eigenvalues (near 1e-7 here) magnify.
                double v = 0.0;
                for (int a = 0; a < n; ++a)
                    for (int c = 0; c < n; ++c) v += W[i * n + a] * s[a * n + c] * W[c * n + j];
                EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-6);
            }
    }
}

// For every mode the row count must equal the feature count. Each row must be non-empty and list
// its sources in strictly increasing order.
TEST(SoapTurboCompression, EveryModeHasSortedNonEmptyRowsOfItsCount) {
    for (const char* mode :
         {"", "trivial", "0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"}) {
        const SoapTurboOptions o = two_species(mode);
        const SoapTurboCompressionMatrix m = build_soap_turbo_compression(o);
        ASSERT_EQ(m.rows(), soap_turbo_feature_count(o)) << mode;
        // There are 63 sources: 21 channel pairs times 3 values of l.
        std::vector<int> uses(63, 0);
        for (std::int64_t f = 0; f < m.rows(); ++f) {
            ASSERT_LT(m.row_offsets[f], m.row_offsets[f + 1]) << mode << " row " << f;
            for (std::int64_t e = m.row_offsets[f]; e < m.row_offsets[f + 1]; ++e) {
                if (e > m.row_offsets[f]) EXPECT_LT(m.sources[e - 1], m.sources[e]);
                ++uses[m.sources[e]];
            }
        }
        // the mixed modes use every source once, or twice when split over two rows
        if (mode[0] != '\0' && mode[0] != 't')
            for (int u = 0; u < 63; ++u) EXPECT_TRUE(uses[u] == 1 || uses[u] == 2) << mode << " " << u;
    }
}

TEST(SoapTurboCompression, SumOverEverythingWeighsOffDiagonalPairsBySqrt2) {
    // Mode "0_0" yields one row per l, so 3 rows here. Row 0 spans all 21 channel pairs.
    const SoapTurboCompressionMatrix m = build_soap_turbo_compression(two_species("0_0"));
    ASSERT_EQ(m.rows(), 3);
    // row l = 0 takes the pairs (p, q) at u = pair * 3
    EXPECT_EQ(m.row_offsets[1] - m.row_offsets[0], 21);
    EXPECT_EQ(m.weights[0], 1.0);             // (0, 0)
    EXPECT_EQ(m.weights[1], std::sqrt(2.0));  // (0, 1)
}

// With alpha_max and l_max near INT32_MAX the uncompressed count throws. The calculator reports -1
// for the same options instead. Under "0_0" the count is l_max + 1 = INT32_MAX.
TEST(SoapTurboFeatureCount, OverflowIsAnErrorForComputeButNotForTheProperty) {
    SoapTurboOptions o = two_species("");
    o.alpha_max = {INT32_MAX, INT32_MAX};
    o.l_max = INT32_MAX - 1;
    EXPECT_THROW(soap_turbo_feature_count(o), std::overflow_error);
    EXPECT_EQ(SoapTurboCalculator(o).feature_count(), -1);
    o.compression = "0_0";
    EXPECT_EQ(soap_turbo_feature_count(o), std::int64_t(INT32_MAX));
}

TEST(SoapTurboCompressionText, Normalisation) {
    // Keyword matching ignores case: "off" and "none" become empty and "trivial" is lowercased. A
    // token with a leading space or non-ASCII bytes is returned unchanged.
    EXPECT_EQ(normalize_soap_turbo_compression("TriVIAL"), "trivial");
    EXPECT_EQ(normalize_soap_turbo_compression("OFF"), "");
    EXPECT_EQ(normalize_soap_turbo_compression("None"), "");
    EXPECT_EQ(normalize_soap_turbo_compression(" off"), " off");
    EXPECT_EQ(normalize_soap_turbo_compression("\xc3\x84_1"), "\xc3\x84_1");
    EXPECT_EQ(parse_soap_turbo_compression("2_1").kind, SoapTurboCompression::mixed);
    EXPECT_EQ(parse_soap_turbo_compression("2_3").kind, SoapTurboCompression::invalid);
}
