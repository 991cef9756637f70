/*
 * These tests cover the SOAP pieces built from SoapOptions: basis tables, real solid harmonics
 * evaluated as polynomials and in spherical coordinates, cache keys and parameters, polynomial
 * radial rows, the radial row cache, power spectrum layout, option checks and centre expansion in
 * the Gto basis. Harmonics of degree l occupy indices l*l to l*l+2l, with the cosine part of order
 * m at l*l+l-m, m = 0 at l*l+l and the sine part at l*l+l+m. Several tests compare bit for bit
 * against scalar reference code written out here, so any change in the library's operation order
 * shows. The reference evaluations need their inputs built in the same order the tests give them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "calculators/soap/soap_expansion.hpp"
#include "calculators/soap/soap_harmonics.hpp"
#include "calculators/soap/soap_options.hpp"
#include "calculators/soap/soap_power.hpp"

using namespace nimbrel;

namespace {

// Fills only the fields these tests need: weights of 1 per species, (lmax+1)*n alphas of 1 and
// (lmax+1)*n*n betas of 0.5; the rest keep their defaults.
SoapOptions basic_options(int lmax, int n = 2, std::vector<std::int32_t> species = {1, 8}) {
    SoapOptions o;
    o.species = species;
    o.species_weights.assign(species.size(), 1.0);
    o.l_max = lmax;
    o.n_max = n;
    o.alphas.assign((lmax + 1) * n, 1.0);
    o.betas.assign((lmax + 1) * n * n, 0.5);
    return o;
}

// Output and scratch both hold (lmax+1)^2 values; the flag chooses which evaluation fills the
// output.
std::vector<double> harmonics(bool polynomial, const double* d, int lmax, const SoapBasisTables& t) {
    std::vector<double> out((lmax + 1) * (lmax + 1)), scratch(out.size());
    if (polynomial)
        soap_solid_harmonics_polynomial(d[0], d[1], d[2], lmax, t.harmonic_norms.data(), out.data(),
                                        scratch.data());
    else
        soap_solid_harmonics_spherical(d[0], d[1], d[2], lmax, t.harmonic_norms.data(), out.data(),
                                       scratch.data());
    return out;
}

// Bonnet recurrence k P_k = (2k-1) x P_(k-1) - (k-1) P_(k-2); for l = 1 the loop does not run and
// x is returned, and for l = 2 it gives (3x^2 - 1)/2.
double legendre(int l, double x) {
    double p0 = 1.0, p1 = x;
    if (l == 0) return p0;
    for (int k = 2; k <= l; ++k) {
        const double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
    }
    return p1;
}

}  // namespace

TEST(SoapHarmonics, LowDegreesInIndexOrder) {
    const SoapBasisTables t = build_soap_basis_tables(basic_options(2));
    const double d[3] = {0.3, -0.7, 1.1};
    for (bool polynomial : {true, false}) {
        const std::vector<double> r = harmonics(polynomial, d, 2, t);
        // c1 is the degree 1 normalisation; the x and y components carry a minus sign, z does not.
        const double c1 = std::sqrt(3.0 / (4.0 * M_PI));
        EXPECT_DOUBLE_EQ(r[0], 0.28209479177387814);
        EXPECT_NEAR(r[1], -c1 * d[0], 1e-15);
        EXPECT_NEAR(r[2], c1 * d[2], 1e-15);
        EXPECT_NEAR(r[3], -c1 * d[1], 1e-15);
        // degree 2, m = 0: sqrt(5/16pi) (3z^2 - r^2)
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        EXPECT_NEAR(r[6], std::sqrt(5.0 / (16.0 * M_PI)) * (3 * d[2] * d[2] - r2), 1e-14);
        // m = +2 before m = -2: sqrt(15/16pi) (x^2 - y^2), then sqrt(15/4pi) x y
        EXPECT_NEAR(r[4], std::sqrt(15.0 / (16.0 * M_PI)) * (d[0] * d[0] - d[1] * d[1]), 1e-14);
        EXPECT_NEAR(r[8], std::sqrt(15.0 / (4.0 * M_PI)) * d[0] * d[1], 1e-14);
    }
}

// At the origin every index but 0 must be exactly zero up to degree 20 in both evaluations.
TEST(SoapHarmonics, OriginKeepsOnlyTheConstant) {
    const SoapBasisTables t = build_soap_basis_tables(basic_options(20));
    const double d[3] = {0.0, 0.0, 0.0};
    for (bool polynomial : {true, false}) {
        const std::vector<double> r = harmonics(polynomial, d, 20, t);
        EXPECT_EQ(r[0], 0.28209479177387814);
        for (std::size_t k = 1; k < r.size(); ++k) EXPECT_EQ(r[k], 0.0) << k;
    }
}

// sum_m R_lm(d) R_lm(e) = (2l+1)/(4 pi) |d|^l |e|^l P_l(cos angle): checks the
// normalisation and the relative phases of every order, for both evaluations.
TEST(SoapHarmonics, AdditionTheoremAndAgreementUpToDegree20) {
    const int lmax = 20;
    const SoapBasisTables t = build_soap_basis_tables(basic_options(lmax));
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.2, 1.2);
    for (int trial = 0; trial < 40; ++trial) {
        double d[3] = {u(rng), u(rng), u(rng)}, e[3] = {u(rng), u(rng), u(rng)};
        // The first trial lies on the z axis, where the azimuth is undefined.
        if (trial == 0) d[0] = d[1] = 0.0;  // on the z axis
        const std::vector<double> pd = harmonics(true, d, lmax, t), pe = harmonics(true, e, lmax, t);
        const std::vector<double> sd = harmonics(false, d, lmax, t), se = harmonics(false, e, lmax, t);
        const double nd = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double ne = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        const double cosg = (d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) / (nd * ne);
        for (int l = 0; l <= lmax; ++l) {
            // Solid harmonics grow as |d|^l, so the tolerance scales by |d|^l to stay relative.
            double sum_p = 0.0, sum_s = 0.0, scale = std::pow(nd, l);
            // k runs over the 2l+1 entries of degree l.
            for (int k = l * l; k <= l * l + 2 * l; ++k) {
                sum_p += pd[k] * pe[k];
                sum_s += sd[k] * se[k];
                // The two evaluations must agree entry by entry as well as in the summed identity.
                EXPECT_NEAR(pd[k], sd[k], 1e-12 * scale * std::sqrt(2 * l + 1.0)) << l << " " << k;
            }
            const double want = (2 * l + 1) / (4 * M_PI) * std::pow(nd * ne, l) * legendre(l, cosg);
            // The tolerance grows with 2l+1 and |d|^l |e|^l, the size of the summed products.
            const double tol = 1e-11 * (2 * l + 1) * std::pow(nd * ne, l);
            EXPECT_NEAR(sum_p, want, tol) << l;
            EXPECT_NEAR(sum_s, want, tol) << l;
        }
    }
}

TEST(SoapTables, FactorsNormsAndKey) {
    SoapOptions o = basic_options(3, 2);
    o.sigma = 0.5;
    const SoapBasisTables t = build_soap_basis_tables(o);
    // With sigma 0.5 and three degrees, the degree 0 factor is pi sqrt 8.
    EXPECT_DOUBLE_EQ(t.l_factors[0], M_PI * std::sqrt(8.0));
    EXPECT_DOUBLE_EQ(t.harmonic_norms[0], 0.28209479177387814);
    // harmonic_norms is indexed l*(lmax+1)+m, so index 1 is l = 0, m = 1, which has no norm.
    EXPECT_EQ(t.harmonic_norms[1], 0.0);  // m > l
    EXPECT_EQ(t.gto_prefactor, 5.568327996831707);
    // The expected coefficients and exponents are written in terms of k = 2 with every alpha 1;
    // index 2*2+1 is l = 2, i = 1, carrying k^2.
    const double k = 2.0;
    EXPECT_DOUBLE_EQ(t.gto_coefficients[2 * 2 + 1], std::pow(k + 1.0, -3.5) * k * k);
    EXPECT_DOUBLE_EQ(t.gto_exponents[0], k / (k + 1.0));
    // Equal alphas leave a single distinct exponent.
    EXPECT_EQ(t.gto_unique_exponents.size(), 1u);
    // With the radial basis left at its default, the polynomial key is 0 and its projection stays
    // empty.
    EXPECT_EQ(t.poly_cache_key, 0u);
    EXPECT_TRUE(t.poly_projection.empty());
    // The Gto key covers sigma, l_max, n_max and the alphas.
    EXPECT_EQ(t.gto_cache_key, soap_cache_key(0.5, 3, 2, {&o.alphas}));
}

TEST(SoapTables, CollidingKeysStillDifferInTheirParameters) {
    // The pair the Python cache test relies on: one key, two bases.
    const std::vector<double> a = {2.0, 0.5, 1.8, 0.45}, b = {2.0, 0.5, 1.8000018, 0.4500252795272993};
    // Two alpha sets share one 64-bit key, so only the parameter comparison tells them apart.
    EXPECT_EQ(soap_cache_key(0.5, 1, 2, {&a}), soap_cache_key(0.5, 1, 2, {&b}));
    EXPECT_NE(soap_cache_params(0.5, 1, 2, {&a}), soap_cache_params(0.5, 1, 2, {&b}));
    const std::vector<double> z = {0.0, 1.5}, nz = {-0.0, 1.5}, e = {};
    // Zero and negative zero give equal parameters, while swapping a vector with an empty one
    // still changes them.
    EXPECT_EQ(soap_cache_params(0.5, 1, 2, {&z}), soap_cache_params(0.5, 1, 2, {&nz}));
    EXPECT_NE(soap_cache_params(0.5, 1, 2, {&z, &e}), soap_cache_params(0.5, 1, 2, {&e, &z}));
}

TEST(SoapTables, CacheKeySeesEveryValueButTheSignOfZero) {
    // c differs from a by one unit in the last place of 2.0; the key must notice that but not the
    // sign of zero.
    const std::vector<double> a = {0.0, 1.5, 2.0}, b = {-0.0, 1.5, 2.0}, c = {0.0, 1.5, 2.0000000000000004};
    const std::uint64_t key = soap_cache_key(0.5, 6, 8, {&a});
    EXPECT_EQ(key, soap_cache_key(0.5, 6, 8, {&b}));
    EXPECT_NE(key, soap_cache_key(0.5, 6, 8, {&c}));
    EXPECT_NE(key, soap_cache_key(0.5, 7, 8, {&a}));
    EXPECT_NE(key, soap_cache_key(0.5, 6, 9, {&a}));
    EXPECT_NE(key, soap_cache_key(0.25, 6, 8, {&a}));
    EXPECT_EQ(soap_cache_key(0.0, 1, 1, {}), soap_cache_key(-0.0, 1, 1, {}));
    // The order of the vectors is part of the key.
    EXPECT_NE(soap_cache_key(0.5, 6, 8, {&a, &c}), soap_cache_key(0.5, 6, 8, {&c, &a}));
}

TEST(SoapRadial, PolynomialRowLimitsStayFinite) {
    // One species, n 1, l_max 6: the row holds 7 blocks of g grid values, indexed l*g + k.
    SoapOptions o = basic_options(6, 1, {8});
    o.radial_basis = kSoapPolynomial;
    o.sigma = 0.5;
    // The grid includes zero, a subnormal and a tiny normal value next to ordinary points.
    o.radial_grid = {0.0, 1e-310, 1e-200, 0.5, 1.0, 2.0};
    const std::size_t g = o.radial_grid.size();
    std::vector<double> row(7 * g), scratch(g);
    soap_poly_radial_row(o, 1.3, row.data(), scratch.data());
    for (double v : row) EXPECT_TRUE(std::isfinite(v));
    // The test expects exactly zero at the first two grid points for every l.
    for (int l = 0; l <= 6; ++l) EXPECT_EQ(row[l * g + 0], 0.0);
    for (int l = 0; l <= 6; ++l) EXPECT_EQ(row[l * g + 1], 0.0);
    // q_0 = exp(-x (r^2 + r_k^2)) i_0(2 x r r_k) for an ordinary point
    const double x = 2.0, r = 1.3, rk = 1.0;
    EXPECT_NEAR(row[4], std::exp(-x * (r * r + rk * rk)) * std::sinh(2 * x * r * rk) / (2 * x * r * rk),
                1e-15);
    // Higher degrees at the same point must not come out negative.
    for (int l = 2; l <= 6; ++l) EXPECT_GE(row[l * g + 4], 0.0);

    // For r = 1e-15 the l = 0 block is exactly exp(-x r_k^2), and every block above it is exactly
    // zero.
    soap_poly_radial_row(o, 1e-15, row.data(), scratch.data());
    for (std::size_t k = 0; k < g; ++k)
        EXPECT_EQ(row[k], std::exp(-x * (o.radial_grid[k] * o.radial_grid[k])));
    for (std::size_t v = g; v < row.size(); ++v) EXPECT_EQ(row[v], 0.0);

    o.sigma = 1e100;  // f overflows at every point
    soap_poly_radial_row(o, 1.3, row.data(), scratch.data());
    // The row must stay finite even where f overflows.
    for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(SoapRadial, CacheFindsRowsByExactBits) {
    SoapRadialCache cache;
    // row_length must be set before rows are inserted; each row holds that many doubles.
    cache.row_length = 3;
    for (int k = 0; k < 1000; ++k) {
        const double r = 0.001 * k;
        std::uint64_t bits;
        std::memcpy(&bits, &r, sizeof bits);
        // Lookups use the raw 64-bit pattern of the distance; an absent key gives -1.
        ASSERT_EQ(cache.find(bits), -1);
        // insert hands out consecutive row indices from 0.
        const std::int32_t row = cache.insert(bits);
        ASSERT_EQ(row, k);
        cache.row(row)[2] = r;
    }
    for (int k = 0; k < 1000; ++k) {
        const double r = 0.001 * k;
        std::uint64_t bits;
        std::memcpy(&bits, &r, sizeof bits);
        ASSERT_EQ(cache.find(bits), k);
        ASSERT_EQ(cache.row(k)[2], r);
    }
    // After clear nothing is found and numbering restarts at 0; after release nothing is found
    // either.
    cache.clear();
    EXPECT_EQ(cache.find(0), -1);
    EXPECT_EQ(cache.insert(0), 0);
    cache.release();
    EXPECT_EQ(cache.find(0), -1);
}

TEST(SoapLayout, CountsAgreeWithFeatureCount) {
    for (int s = 0; s <= 3; ++s)
        for (int n = 1; n <= 4; ++n)
            for (int l = 0; l <= 3; ++l)
                for (int c = 0; c <= 3; ++c) {
                    // Species lists of s zeros, duplicates included, over compression modes 0 to
                    // 3; both counts must agree in every case.
                    SoapOptions o = basic_options(l, n, std::vector<std::int32_t>(s, 0));
                    o.compression = c;
                    EXPECT_EQ(soap_layout_count(o), soap_feature_count(o));
                }
}

// S = 2, n = 2, L = 1 with coefficients chosen so each value names its pair.
TEST(SoapLayout, OffAndVsSumOrder) {
    // Two species, n 2, l_max 1, so four lm entries per radial index.
    SoapOptions o = basic_options(1, 2);
    const SoapBasisTables t = build_soap_basis_tables(o);
    // c is indexed [(a*2+i)*4 + lm] with channel a and radial index i; species_sum holds n times
    // four entries.
    std::vector<double> c(2 * 2 * 4, 0.0), species_sum(2 * 4);
    // c[a][i][lm]: only lm = 0 and lm = 2 set, value (a+1) * (i+2) and 10x that
    for (int a = 0; a < 2; ++a)
        for (int i = 0; i < 2; ++i) {
            // lm 0 is degree 0 and lm 2 is order 0 of degree 1, so each product of two values
            // identifies a, i, b and i'.
            c[(a * 2 + i) * 4 + 0] = (a + 1) * (i + 2);
            c[(a * 2 + i) * 4 + 2] = 10.0 * (a + 1) * (i + 2);
        }
    std::vector<double> row(20, -1.0);
    soap_power_spectrum(2, o, t, 20, c.data(), row.data(), species_sum);
    // Expected feature: the degree factor times the product of the two coefficients, with 10 times
    // 10 at degree 1.
    auto v = [&](int a, int i, int b, int ip, int l) {
        const double x = (a + 1) * (i + 2) * (b + 1) * (ip + 2);
        return t.l_factors[l] * (l == 0 ? x : 100.0 * x);
    };
    // Order: species pairs a <= b, then degree, then radial pairs, with i <= i' only when a equals
    // b, giving 6 + 8 + 6 = 20 values.
    const std::vector<double> want = {
        v(0, 0, 0, 0, 0), v(0, 0, 0, 1, 0), v(0, 1, 0, 1, 0), v(0, 0, 0, 0, 1), v(0, 0, 0, 1, 1),
        v(0, 1, 0, 1, 1), v(0, 0, 1, 0, 0), v(0, 0, 1, 1, 0), v(0, 1, 1, 0, 0), v(0, 1, 1, 1, 0),
        v(0, 0, 1, 0, 1), v(0, 0, 1, 1, 1), v(0, 1, 1, 0, 1), v(0, 1, 1, 1, 1), v(1, 0, 1, 0, 0),
        v(1, 0, 1, 1, 0), v(1, 1, 1, 1, 0), v(1, 0, 1, 0, 1), v(1, 0, 1, 1, 1), v(1, 1, 1, 1, 1)};
    for (int k = 0; k < 20; ++k) EXPECT_DOUBLE_EQ(row[k], want[k]) << k;

    o.compression = kSoapSpeciesVsSum;
    row.assign(16, -1.0);
    // In vs-sum mode the row holds 16 values, and the second factor comes from the sum over
    // species.
    soap_power_spectrum(2, o, t, 16, c.data(), row.data(), species_sum);
    // second factor: the species sum, 3 (i'+2) at lm 0
    EXPECT_DOUBLE_EQ(row[1], t.l_factors[0] * (1 * 2) * (3 * 3));
    // row[15] is degree 1: 10 times 2 times 3 against 10 times 9, hence 100 times 6 times 9.
    EXPECT_DOUBLE_EQ(row[15], t.l_factors[1] * 100.0 * (2 * 3) * (3 * 3));
}

TEST(SoapLayout, MismatchIsRefusedBeforeWriting) {
    SoapOptions o = basic_options(1, 2);
    const SoapBasisTables t = build_soap_basis_tables(o);
    std::vector<double> c(16, 1.0), species_sum(8), row(21, 7.0);
    // A row length of 21 against 20 features throws before any value is written, so every entry
    // keeps its 7.
    EXPECT_THROW(soap_power_spectrum(2, o, t, 21, c.data(), row.data(), species_sum), std::logic_error);
    for (double v : row) EXPECT_EQ(v, 7.0);
}

TEST(SoapOptionsCheck, SizesThatOverflowAreMismatches) {
    SoapOptions o = basic_options(20, 1);
    // n_max at the int32 limit makes the basis sizes overflow.
    o.n_max = std::numeric_limits<std::int32_t>::max();
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and rethrows so EXPECT_THROW still sees the
                // exception.
                check_soap_options(o);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "invalid SOAP radial basis size");
                throw;
            }
        },
        std::invalid_argument);
    // The feature count reports the same sizes as an overflow_error rather than a mismatch.
    EXPECT_THROW(soap_feature_count(o), std::overflow_error);
}

// A long run over ever new distances: the thread-style workspace keeps its
// cache bounded, and every expansion equals one in a fresh workspace.
TEST(SoapExpansion, CacheStaysBoundedAndInvisible) {
    SoapOptions o = basic_options(2, 2, {8});
    o.compression = kSoapSpeciesSum;  // cached Gto mode
    // Six different alphas, one per degree and radial index.
    o.alphas = {0.5, 1.5, 0.6, 1.2, 0.7, 1.1};
    const SoapBasisTables t = build_soap_basis_tables(o);
    const std::int64_t e_count = 3000;
    NeighborList list;
    // Centre 0 owns all 3000 entries, each naming atom 0, whose species index is 0.
    list.row_offsets = {0, e_count};
    list.neighbors.assign(e_count, 0);
    list.displacements.resize(3 * e_count);
    list.squared_distances.resize(e_count);
    const std::int32_t species = 0;
    SoapExpansionInput in;
    in.list = &list;
    in.options = &o;
    in.tables = &t;
    in.atom_species = &species;
    in.channels = 1;
    SoapWorkspace kept;
    // The workspace is sized and its radial caches refreshed before any expansion.
    resize_soap_workspace(kept, o, false);
    refresh_soap_radial_caches(kept, o, t, false);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int round = 0; round < 30; ++round) {
        for (std::int64_t p = 0; p < e_count; ++p) {
            double* d = &list.displacements[3 * p];
            for (int k = 0; k < 3; ++k) d[k] = u(rng);
            // The squared distance sums z^2 plus (x^2 + y^2), the same grouping the other
            // expansion test uses.
            list.squared_distances[p] = d[2] * d[2] + (d[0] * d[0] + d[1] * d[1]);
        }
        // A new workspace each round gives the reference with an empty cache.
        SoapWorkspace fresh;
        resize_soap_workspace(fresh, o, false);
        refresh_soap_radial_caches(fresh, o, t, false);
        soap_expand_centre(in, 0, fresh);
        soap_expand_centre(in, 0, kept);
        // Bytewise comparison: the kept cache may not change a single bit.
        ASSERT_EQ(std::memcmp(fresh.coefficients.data(), kept.coefficients.data(),
                              sizeof(double) * kept.coefficients.size()),
                  0);
        // 30 rounds of 3000 random distances go through the cache, yet its count must never exceed
        // 2^16.
        ASSERT_LE(kept.gto_cache.count, std::size_t(1) << 16);
    }
    // The kept cache must actually have been used.
    EXPECT_GT(kept.gto_cache.count, 0u);
}

namespace {

// The recursion in spherical coordinates for one point, step by step in plain
// scalar code: what every faster evaluation above degree 6 must reproduce.
std::vector<double> spherical_reference(const double* d, int lmax, const double* norms) {
    // Associated Legendre values go in p[l*(lmax+1)+m]; the origin returns only the constant term.
    const int l1 = lmax + 1;
    std::vector<double> out(l1 * l1, 0.0), p(l1 * l1, 0.0);
    const double x = d[0], y = d[1], z = d[2];
    const double r2 = x * x + y * y + z * z;
    if (r2 == 0.0) {
        out[0] = 0.28209479177387814;
        return out;
    }
    const double r = std::sqrt(r2);
    double ct = z / r;
    // z/r is clamped to [-1, 1] in case rounding pushes it past.
    if (ct < -1.0) ct = -1.0;
    if (ct > 1.0) ct = 1.0;
    // sin^2 of the polar angle comes from x and y, clamped at zero, and is not derived from cos.
    double s2 = (x * x + y * y) / r2;
    if (s2 < 0.0) s2 = 0.0;
    const double st = std::sqrt(s2);
    for (int m = 0; m <= lmax; ++m) {
        // The diagonal step P_m^m = -(2m-1) sin P_(m-1)^(m-1) carries the sign; the next line
        // starts degree m+1 and the loop climbs in l.
        p[m * l1 + m] = m == 0 ? 1.0 : -(2.0 * m - 1.0) * st * p[(m - 1) * l1 + m - 1];
        if (m + 1 <= lmax) p[(m + 1) * l1 + m] = (2.0 * m + 1.0) * ct * p[m * l1 + m];
        for (int l = m + 2; l <= lmax; ++l)
            p[l * l1 + m] = ((2.0 * l - 1.0) * ct * p[(l - 1) * l1 + m] -
                             (l + m - 1.0) * p[(l - 2) * l1 + m]) /
                            (l - m);
    }
    const double rho = std::sqrt(x * x + y * y);
    // On the z axis rho is 0 and the azimuth is taken as 0, so cosine terms use 1 and sine terms
    // 0.
    const double cphi = rho == 0.0 ? 1.0 : x / rho, sphi = rho == 0.0 ? 0.0 : y / rho;
    std::vector<double> cm(l1), sm(l1);
    cm[0] = 1.0;
    sm[0] = 0.0;
    for (int m = 1; m <= lmax; ++m) {
        // cos(m phi) and sin(m phi) come from the previous order by angle addition.
        cm[m] = cm[m - 1] * cphi - sm[m - 1] * sphi;
        sm[m] = sm[m - 1] * cphi + cm[m - 1] * sphi;
    }
    for (int l = 0; l <= lmax; ++l) {
        const double rl = l == 0 ? 1.0 : std::pow(r, l);
        // Order 0 has no sqrt 2 factor; r^l is exactly 1 at degree 0.
        out[l * l + l] = rl * (norms[l * l1] * p[l * l1]);
        for (int m = 1; m <= l; ++m) {
            const double a = std::sqrt(2.0) * norms[l * l1 + m] * p[l * l1 + m];
            // The cosine part goes before order 0 and the sine part after it, each scaled by sqrt
            // 2 and the norm.
            out[l * l + l - m] = rl * (a * cm[m]);
            out[l * l + l + m] = rl * (a * sm[m]);
        }
    }
    return out;
}

bool same_bits(const double* a, const double* b, std::size_t n) {
    // memcmp, so negative zero against zero or different NaN bits count as differences.
    return std::memcmp(a, b, sizeof(double) * n) == 0;
}

}  // namespace

// Points in general position, on the z axis (either sign, where the azimuth
// is a convention), in the xy plane, and at the origin next to an ordinary
// point in the other lane.
TEST(SoapHarmonics, SphericalEvaluationsAgreeBitwiseWithTheScalarRecursion) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    // The 1e-300 point has a tiny but nonzero rho next to the axis.
    std::vector<std::array<double, 3>> points = {{0.0, 0.0, 1.7}, {0.0, 0.0, -0.4}, {1.1, -0.6, 0.0},
                                                 {0.0, 0.0, 0.0}, {-2.5, 0.3, 1.9}, {0.0, 1e-300, 2.0}};
    for (int k = 0; k < 60; ++k) points.push_back({u(rng), u(rng), u(rng)});
    for (int lmax : {7, 8, 10, 13, 20}) {
        const SoapBasisTables t = build_soap_basis_tables(basic_options(lmax));
        const std::size_t nlm = static_cast<std::size_t>((lmax + 1) * (lmax + 1));
        std::vector<double> scalar(nlm), scratch(nlm), out0(nlm), out1(nlm);
        // Consecutive pairs, so each point is checked in both lanes.
        for (std::size_t a = 0; a + 1 < points.size(); ++a) {
            const std::array<double, 3>& d0 = points[a];
            const std::array<double, 3>& d1 = points[a + 1];
            const std::vector<double> want0 = spherical_reference(d0.data(), lmax, t.harmonic_norms.data());
            const std::vector<double> want1 = spherical_reference(d1.data(), lmax, t.harmonic_norms.data());
            // The single-point evaluation must match the reference exactly above degree 6.
            soap_solid_harmonics(d0[0], d0[1], d0[2], lmax, t.harmonic_norms.data(), scalar.data(),
                                 scratch.data());
            EXPECT_TRUE(same_bits(scalar.data(), want0.data(), nlm)) << lmax << " point " << a;
            const double x[2] = {d0[0], d1[0]}, y[2] = {d0[1], d1[1]}, z[2] = {d0[2], d1[2]};
            soap_solid_harmonics_spherical_pair(x, y, z, lmax, t.harmonic_norms.data(), out0.data(),
                                                out1.data());
            EXPECT_TRUE(same_bits(out0.data(), want0.data(), nlm)) << lmax << " pair lane 0, point " << a;
            EXPECT_TRUE(same_bits(out1.data(), want1.data(), nlm))
                << lmax << " pair lane 1, point " << a + 1;
        }
    }
}

// One centre with entries of two species, expanded in the Gto basis and
// compared with == against the sums written out in their order:
// m[k][i] = sum_j (g_li(j) R_lm(j)) w_j from 0, then
// c[i'][lm] = 0 + sum_i mixing[l][i][i'] m[k][i]. The radial widths cover
// every lane grouping of the sums (8, 4, 2 and single outputs) and the
// degrees both harmonic evaluations; an odd number of entries leaves one
// entry outside the pairs.
TEST(SoapExpansion, GtoSumsInTheirOrderToTheLastBit) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(-2.2, 2.2), pos(0.3, 1.7);
    // Degrees below and above 6 reach both harmonic evaluations.
    for (int lmax : {0, 1, 3, 6, 7, 9}) {
        for (int n : {1, 2, 3, 4, 5, 8, 11}) {
            SoapOptions o = basic_options(lmax, n, {1, 8});
            o.species_weights = {0.7, 1.3};
            for (double& a : o.alphas) a = pos(rng);
            for (double& b : o.betas) b = u(rng);
            const SoapBasisTables t = build_soap_basis_tables(o);
            // Atom 0 has species index 0, atom 1 index 1.
            const std::int32_t species[2] = {0, 1};
            const std::int64_t e_count = 9;
            NeighborList list;
            // Centre 0 owns all nine entries and centre 1 none.
            list.row_offsets = {0, e_count, e_count};
            list.shifts.assign(3 * e_count, 1);
            for (std::int64_t p = 0; p < e_count; ++p) {
                // Every third entry names atom 0, so channel 0 gets three entries and channel 1
                // six.
                list.neighbors.push_back(p % 3 == 0 ? 0 : 1);
                double d[3] = {u(rng), u(rng), u(rng)};
                if (p == 4) d[0] = d[1] = 0.0;  // on the z axis
                list.displacements.insert(list.displacements.end(), d, d + 3);
                list.squared_distances.push_back(d[2] * d[2] + (d[0] * d[0] + d[1] * d[1]));
            }
            SoapExpansionInput in;
            in.list = &list;
            in.options = &o;
            in.tables = &t;
            in.atom_species = species;
            in.channels = 2;

            const std::size_t l1 = lmax + 1, nlm = l1 * l1, nn = n;
            std::vector<double> want(2 * nn * nlm, 0.0), harm(nlm), scratch(nlm);
            for (std::size_t c = 0; c < 2; ++c) {
                // Only entries whose neighbour's species matches the channel contribute, in list
                // order.
                std::vector<std::int64_t> entries;  // the channel's entries in list order
                for (std::int64_t p = 0; p < e_count; ++p)
                    if (static_cast<std::size_t>(species[list.neighbors[p]]) == c) entries.push_back(p);
                for (std::size_t l = 0; l < l1; ++l)
                    for (std::size_t k = 0; k <= 2 * l; ++k) {
                        const std::size_t lm = l * l + k;
                        std::vector<double> m(nn, 0.0);
                        for (std::int64_t p : entries) {
                            const double* d = &list.displacements[3 * p];
                            soap_solid_harmonics(d[0], d[1], d[2], lmax, t.harmonic_norms.data(),
                                                 harm.data(), scratch.data());
                            const double r2 = list.squared_distances[p];
                            for (std::size_t i = 0; i < nn; ++i) {
                                // Coefficient and exponent are indexed l*n + i.
                                const double g = t.gto_coefficients[l * nn + i] *
                                                 std::exp(-t.gto_exponents[l * nn + i] * r2);
                                // The grouping (g times harmonic) times weight, summed from zero,
                                // is the order the expansion must reproduce.
                                m[i] += (g * harm[lm]) * o.species_weights[c];
                            }
                        }
                        for (std::size_t ip = 0; ip < nn; ++ip) {
                            double mixed = 0.0;
                            for (std::size_t i = 0; i < nn; ++i)
                                mixed += t.gto_mixing[(l * nn + i) * nn + ip] * m[i];
                            // Adding to 0.0 turns a negative zero sum into positive zero, as the
                            // expected order does.
                            want[(c * nn + ip) * nlm + lm] = 0.0 + mixed;
                        }
                    }
            }
            // With and without inner_average, refreshed to match, the coefficients must equal the
            // reference bit for bit.
            for (bool cached : {false, true}) {
                in.inner_average = cached;
                SoapWorkspace ws;
                resize_soap_workspace(ws, o, false);
                refresh_soap_radial_caches(ws, o, t, cached);
                soap_expand_centre(in, 0, ws);
                EXPECT_TRUE(same_bits(ws.coefficients.data(), want.data(), want.size()))
                    << "l_max " << lmax << " n " << n << " cached " << cached;
            }
        }
    }
}
