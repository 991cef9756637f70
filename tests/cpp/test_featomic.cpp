/*
 * Tests the Featomic building blocks: the confluent hypergeometric function, GTO radial bases and
 * their radial integrals, real spherical harmonics, the cutoff factor, the exponential integral,
 * the LODE potential factor, k-vector enumeration, and the full LODE and spherical-expansion
 * kernels. Two kinds of check run side by side. One kind compares with independent long-double
 * references (quadrature, series, closed forms) within a tolerance. The other repeats the kernel's
 * arithmetic in plain scalar code (scalar_raw, written_integrals, written_harmonics, written_rows)
 * and demands identical bits across SIMD widths, call orders and consecutive calls that switch
 * settings. Error cases are matched by their exact message through message_of.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions/featomic/featomic_basis.hpp"
#include "functions/featomic/featomic_lode.hpp"
#include "functions/featomic/featomic_parameters.hpp"
#include "functions/featomic/featomic_spherical.hpp"
#include "messages.hpp"
#include "owned_batch.hpp"

namespace {

using namespace nimbrel;
using nimbrel::test_support::message_of;
using LD = long double;

// A fixed stream of uniform doubles in [0, 1), the same on every machine.
struct Uniform {
    // Each call advances a 64-bit linear congruential state, wrapping modulo 2^64. Scaling the top
    // 53 bits by 2^-53 gives a double in [0, 1) with no dependence on the platform's random
    // library.
    std::uint64_t state;
    double operator()() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    }
};

const LD kPiL = 3.141592653589793238462643383279502884L;

// Gauss-Legendre nodes and weights on [-1, 1] by Newton iteration.
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
        // Starting guess for the i-th root; Newton's method then refines it.
        LD z = std::cos(kPiL * (i + 0.75L) / (n + 0.5L));
        LD dp = 0;
        for (int it = 0; it < 100; ++it) {
            LD p0 = 1, p1 = z;
            // The three-term Legendre recurrence leaves P_n in p1 and P_(n-1) in p0.
            for (int k = 2; k <= n; ++k) {
                const LD p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            // P_n'(z) = n (z P_n - P_(n-1)) / (z^2 - 1) is the derivative used both for the Newton
            // step and for the weight.
            dp = n * (z * p1 - p0) / (z * z - 1);
            const LD dz = p1 / dp;
            z -= dz;
            // Iteration stops once the step is below 1e-19, or after 100 steps.
            if (std::fabs(static_cast<double>(dz)) < 1e-19) break;
        }
        x[i] = static_cast<double>(z);
        // The weight is 2 / ((1 - z^2) P_n'(z)^2), computed from the last derivative found.
        w[i] = static_cast<double>(2 / ((1 - z * z) * dp * dp));
    }
}

// Composite Simpson rule of f on [lo, hi] with `n` (even) intervals.
template <class F>
LD simpson(F f, LD lo, LD hi, int n) {
    // n must be even: odd interior nodes get weight 4 and even ones 2, and an odd n would end the
    // pattern on the wrong weight.
    const LD h = (hi - lo) / n;
    LD sum = f(lo) + f(hi);
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * f(lo + i * h);
    return sum * h / 3;
}

// Modified spherical Bessel function of the first kind.
LD bessel_i(int l, LD y) {
    // Below y = 1 the sum is the power series y^l/(2l+1)!! · Σ terms. Each new term is the
    // previous one times y^2/(2k(2l+2k+1)), and the series is cut at 40 terms.
    if (y < 1) {
        LD term = std::pow(y, static_cast<LD>(l));
        for (int j = 1; j <= l; ++j) term /= (2 * j + 1);
        LD sum = term;
        for (int k = 1; k < 40; ++k) {
            term *= y * y / (2 * k * (2 * l + 2 * k + 1));
            sum += term;
        }
        return sum;
    }
    // From y = 1 upward, closed hyperbolic forms are used. The last return is the l = 2 form; the
    // callers below pass l = 0, 1 and 2 only.
    const LD s = std::sinh(y), c = std::cosh(y);
    if (l == 0) return s / y;
    if (l == 1) return (y * c - s) / (y * y);
    return ((y * y + 3) * s - 3 * y * c) / (y * y * y);
}

// 1F1(a; b; z) by Kummer's transformation where z < 0, so that the long
// double series has terms of one sign.
LD hyp1f1_reference(LD a, LD b, LD z) {
    LD scale = 1;
    // Kummer's relation 1F1(a;b;z) = e^z 1F1(b-a;b;-z) turns a negative argument into a positive
    // one, so the series no longer alternates.
    if (z < 0) {
        scale = std::exp(z);
        a = b - a;
        z = -z;
    }
    LD t = 1, sum = 1;
    for (int k = 1; k < 100000; ++k) {
        // The ratio of successive terms is z(a+k-1)/(k(b+k-1)).
        t *= z * (a + k - 1) / (k * (b + k - 1));
        sum += t;
        // Requiring k > z keeps the loop from stopping before the terms have passed their peak and
        // begun to shrink.
        if (std::fabs(t) < 1e-22L * std::fabs(sum) && k > z) break;
    }
    return scale * sum;
}

// The lane widths this processor runs: two always, four with AVX2.
std::vector<simd::VectorWidth> available_widths() {
    // Width two is always listed. Width four is added only when simd::widest_vectors reports it,
    // so width-four checks are skipped on processors without it.
    std::vector<simd::VectorWidth> widths = {simd::VectorWidth::two};
    if (simd::widest_vectors() == simd::VectorWidth::four) widths.push_back(simd::VectorWidth::four);
    return widths;
}

void expect_relative(double got, LD want, double tol) {
    // Checks the ratio to 1 within tol, so the tolerance is relative to the reference's size.
    EXPECT_NEAR(got / static_cast<double>(want), 1.0, tol) << got << " vs " << static_cast<double>(want);
}

TEST(Hyp1f1, AgreesWithReferencesOnEveryBranch) {
    struct Case {
        double a, b, z;
    };
    // Power series (positive and small negative z), one Kummer pass by
    // series and by asymptotic form, two passes with recurrence, and the
    // large arguments where the series needs more than 500 terms.
    const Case cases[] = {{1.5, 1.5, 3.0},    {2.5, 3.5, 29.0},  {0.5, 1.5, -7.5},     {4.0, 2.5, 0.1},
                          {3.0, 1.5, -10.0},  {0.5, 1.5, -25.0}, {1.25, 4.5, -10.0},   {2.0, 5.25, -40.0},
                          {0.5, 1.5, -100.0}, {3.5, 2.5, -60.0}, {1.5, 600.5, -600.0}, {2.5, 1.5, -450.0},
                          {3.0, 1.5, -700.0}};
    // Each case must agree with the Kummer-transformed long double series to a relative 1e-12.
    for (const Case& c : cases)
        expect_relative(hyp1f1(c.a, c.b, c.z), hyp1f1_reference(c.a, c.b, c.z), 1e-12);
}

TEST(Hyp1f1, ClosedForms) {
    // At z = 0 the result is exactly 1, with no rounding.
    EXPECT_EQ(hyp1f1(2.5, 1.5, 0.0), 1.0);
    // 1F1(1/2; 3/2; -x^2) = sqrt(pi) erf(x) / (2x), across the series, the
    // single Kummer pass and its asymptotic form.
    for (double x : {0.7, 2.5, 4.0, 10.0, 30.0})
        expect_relative(hyp1f1(0.5, 1.5, -x * x), std::sqrt(M_PI) * std::erf(x) / (2 * x), 1e-13);
    // b - a = -2 terminates: e^z (1 - 2x/b + x^2/(b (b + 1))).
    const double b = 1.5, x = 12.0;
    expect_relative(hyp1f1(b + 2, b, -x), std::exp(-x) * (1 - 2 * x / b + x * x / (b * (b + 1))), 1e-14);
    // The positive-argument path is checked against 1F1(1;2;z) = (e^z - 1)/z, here with z = 5.
    expect_relative(hyp1f1(1.0, 2.0, 5.0), (std::exp(5.0) - 1) / 5.0, 1e-14);
}

TEST(Hyp1f1, OverflowIsAnError) {
    // Large b with an equally large negative z, a large negative z, a NaN argument and a large
    // positive z all end in the same overflow message.
    EXPECT_EQ(message_of([] { hyp1f1(1.5, 900.0, -900.0); }), "Featomic radial integral overflow");
    EXPECT_EQ(message_of([] { hyp1f1(3.0, 1.5, -800.0); }), "Featomic radial integral overflow");
    EXPECT_EQ(message_of([] { hyp1f1(1.5, 2.5, NAN); }), "Featomic radial integral overflow");
    EXPECT_EQ(message_of([] { hyp1f1(1.5, 1.5, 800.0); }), "Featomic radial integral overflow");
}

// Widths whose powers overflow: (pi / s^2)^(3/4) at 1e-154 even at r = 0,
// (a r)^2 at 1e-100 only away from the centre, where r = 0 stays finite.
TEST(GtoRadialIntegrals, OverflowingWidthsAreErrors) {
    std::vector<GtoRadialBasis> bases(3);
    // Three channels (l = 0, 1, 2), each with four functions and radius 5.
    for (std::int32_t l = 0; l < 3; ++l) build_gto_radial_basis(bases[l], 4, l, 5.0);
    std::vector<double> out, raw;
    const std::string overflow = "Featomic radial integral overflow";
    // The error comes from both the all-channel call and the single-channel call.
    EXPECT_EQ(message_of([&] { gto_radial_integrals(bases, out, 0.0, 1e-154); }), overflow);
    EXPECT_EQ(message_of([&] { gto_radial_integrals(bases, out, 2.0, 1e-100); }), overflow);
    EXPECT_EQ(message_of([&] { gto_radial_integral(bases[1], out, raw, 2.0, 1e-100); }), overflow);
    // At r = 0 a width of 1e-100 still gives finite, non-zero values for every channel.
    gto_radial_integrals(bases, out, 0.0, 1e-100);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }));
    EXPECT_NE(out[0], 0.0);
    // Evaluating at r = 0 again after an unrelated (r = 2, s = 0.3) call must reproduce the first
    // centre values bit for bit, so nothing kept from the call in between may change the result.
    const std::vector<double> centre = out;
    gto_radial_integrals(bases, out, 2.0, 0.3);
    gto_radial_integrals(bases, out, 0.0, 1e-100);
    EXPECT_EQ(std::memcmp(out.data(), centre.data(), sizeof(double) * out.size()), 0);
    std::vector<double> values = {1.0, 0.0, -2.0};
    // Finite values, zero and negative ones included, pass; one NaN among them raises the overflow
    // message.
    check_featomic_values(values.data(), values.size());
    values[1] = NAN;
    EXPECT_EQ(message_of([&] { check_featomic_values(values.data(), values.size()); }), overflow);
}

TEST(RealSphericalHarmonics, OrthonormalOnAQuadratureGrid) {
    // n_phi = 16 exceeds the largest azimuthal frequency of a product of two degree-6 harmonics
    // (12), so the uniform phi rule is exact for these products. 12 Gauss-Legendre nodes in cos
    // theta cover the polynomial part.
    const int l_max = 6, n_theta = 12, n_phi = 16;
    // Harmonic (l, m) is stored at index l*l + l + m, so 49 entries cover l = 0..6.
    const int n_lm = (l_max + 1) * (l_max + 1);
    std::vector<double> x, w, y, p;
    gauss_legendre(n_theta, x, w);
    std::vector<double> gram(n_lm * n_lm, 0.0);
    for (int i = 0; i < n_theta; ++i)
        for (int j = 0; j < n_phi; ++j) {
            // The 0.3 offset keeps the phi nodes off the coordinate axes.
            const double phi = 2 * M_PI * (j + 0.3) / n_phi, st = std::sqrt(1 - x[i] * x[i]);
            // Points lie on a sphere of radius 2, so the Gram matrix also shows that the harmonics
            // ignore the vector's length.
            const double v[3] = {2 * st * std::cos(phi), 2 * st * std::sin(phi), 2 * x[i]};
            real_spherical_harmonics(v, l_max, y, p);
            for (int a = 0; a < n_lm; ++a)
                for (int b = 0; b < n_lm; ++b)
                    gram[a * n_lm + b] += w[i] * (2 * M_PI / n_phi) * y[a] * y[b];
        }
    for (int a = 0; a < n_lm; ++a)
        for (int b = 0; b < n_lm; ++b)
            EXPECT_NEAR(gram[a * n_lm + b], a == b ? 1.0 : 0.0, 1e-13) << a << " " << b;
}

TEST(RealSphericalHarmonics, ClosedFormsAndPoles) {
    std::vector<double> y, p;
    const double v[3] = {0.3, -0.5, 0.8};
    // |v| = sqrt(0.09 + 0.25 + 0.64) = sqrt(0.98).
    const double r = std::sqrt(0.98);
    real_spherical_harmonics(v, 2, y, p);
    const double c1 = std::sqrt(3 / (4 * M_PI)), c2 = std::sqrt(15 / (4 * M_PI));
    // Index 1 is (l=1, m=-1) and follows y; index 2 (m=0) follows z; index 3 (m=1) follows x.
    EXPECT_NEAR(y[1], c1 * v[1] / r, 1e-15);
    EXPECT_NEAR(y[2], c1 * v[2] / r, 1e-15);
    EXPECT_NEAR(y[3], c1 * v[0] / r, 1e-15);
    // Index 7 is (l=2, m=1), proportional to xz; index 4 is (l=2, m=-2), proportional to xy.
    EXPECT_NEAR(y[7], c2 * v[0] * v[2] / (r * r), 1e-15);
    EXPECT_NEAR(y[4], c2 * v[0] * v[1] / (r * r), 1e-15);

    const double x_axis[3] = {1, 0, 0};
    real_spherical_harmonics(x_axis, 1, y, p);
    EXPECT_NEAR(y[0], 1 / std::sqrt(4 * M_PI), 1e-16);
    // On the x axis the m = -1 and m = 0 entries must be exactly zero, not merely small.
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[2], 0.0);
    EXPECT_NEAR(y[3], c1, 1e-16);

    // Short vectors count as +z; -z flips the odd degrees.
    for (double zc : {0.0, 1e-7, -2.0}) {
        const double pole[3] = {0, 0, zc};
        real_spherical_harmonics(pole, 4, y, p);
        for (int l = 0; l <= 4; ++l)
            for (int m = -l; m <= l; ++m) {
                // On the -z axis only odd degrees change sign; every m ≠ 0 entry is zero on either
                // pole.
                const double sign = (zc < 0 && l % 2) ? -1.0 : 1.0;
                const double want = m == 0 ? sign * std::sqrt((2 * l + 1) / (4 * M_PI)) : 0.0;
                EXPECT_NEAR(y[l * l + l + m], want, 1e-15) << zc << " " << l << " " << m;
            }
    }
}

TEST(GtoRadialBasis, OrthonormalAndTheSameForEveryChannel) {
    const int count = 5;
    const double radius = 4.0;
    GtoRadialBasis b0, b3;
    build_gto_radial_basis(b0, count, 0, radius);
    build_gto_radial_basis(b3, count, 3, radius);
    // Rows and widths depend only on the function count and radius, not on l; the gamma factors do
    // depend on l.
    EXPECT_EQ(b0.rows, b3.rows);
    EXPECT_EQ(b0.sigmas, b3.sigmas);
    EXPECT_NE(b0.gamma_n, b3.gamma_n);
    // The first two widths equal radius/count, here 4/5 = 0.8.
    EXPECT_EQ(b0.sigmas[0], radius / count);
    EXPECT_EQ(b0.sigmas[1], radius / count);
    // Radial function m is the sum over n of rows[n][m] · x^n · exp(-exponents[n] x^2).
    auto radial = [&](int m, LD x) {
        LD sum = 0;
        for (int n = 0; n < count; ++n)
            sum += b0.rows[n][m] * std::pow(x, static_cast<LD>(n)) * std::exp(-b0.exponents[n] * x * x);
        return sum;
    };
    for (int m = 0; m < count; ++m)
        for (int k = 0; k < count; ++k) {
            // Overlap integral with weight x^2, by Simpson's rule on [0, 20] with 8000 intervals;
            // the Gaussians are negligible past 20.
            const LD s = simpson([&](LD x) { return radial(m, x) * radial(k, x) * x * x; }, 0, 20, 8000);
            EXPECT_NEAR(static_cast<double>(s), m == k ? 1.0 : 0.0, 1e-9) << m << " " << k;
        }

    GtoRadialBasis one;
    build_gto_radial_basis(one, 1, 0, radius);
    EXPECT_EQ(one.sigmas[0], radius);
    // A single function must be normalised by sqrt(2 / (Γ(3/2) r^3)) with r the radius.
    EXPECT_NEAR(one.rows[0][0], std::sqrt(2 / (std::tgamma(1.5) * std::pow(radius, 3))), 1e-15);
}

TEST(GtoRadialBasis, GammaOverflowIsSingular) {
    const std::string singular = "Featomic radial basis is numerically singular";
    GtoRadialBasis b;
    // Basis sizes whose gamma values overflow a double are refused as singular.
    EXPECT_EQ(message_of([&] { build_gto_radial_basis(b, 172, 0, 5.0); }), singular);
    // After the throw the basis holds no rows, even though the same object is reused for the
    // second case.
    EXPECT_TRUE(b.rows.empty());
    EXPECT_EQ(message_of([&] { build_gto_radial_basis(b, 3, 171, 5.0); }), singular);
    EXPECT_TRUE(b.rows.empty());
}

TEST(GtoRadialIntegral, EqualsTheNumericalIntegralOfTheDensity) {
    const int count = 4;
    const double s = 0.3;
    struct Case {
        int l;
        double r;
    };
    // Both sides of z = 30 (the asymptotic branch starts beyond it).
    for (const Case c :
         {Case{0, 0.0}, Case{0, 1.3}, Case{1, 0.7}, Case{2, 2.9}, Case{1, 4.5}, Case{2, 4.9}}) {
        GtoRadialBasis b;
        build_gto_radial_basis(b, count, c.l, 5.0);
        std::vector<double> out, raw;
        gto_radial_integral(b, out, raw, c.r, s);
        // a = 1/(2 s^2) is the exponent of the Gaussian density of width s.
        const LD a = 1 / (2 * static_cast<LD>(s) * s);
        // Normalisation (π/s^2)^(3/4) of the density.
        const LD pref = std::pow(kPiL / (s * s), 0.75L);
        for (int m = 0; m < count; ++m) {
            LD want = 0;
            for (int n = 0; n < count; ++n) {
                const LD d = b.exponents[n] + a;
                auto f = [&](LD x) {
                    // Integrand x^(n+2) exp(-(exponent_n + a) x^2 - a r^2) i_l(2 a r x); Simpson's
                    // rule on [0, 12] with 12000 intervals follows.
                    return std::pow(x, static_cast<LD>(n + 2)) * std::exp(-d * x * x - a * c.r * c.r) *
                           bessel_i(c.l, 2 * a * c.r * x);
                };
                want += b.rows[n][m] * pref * 4 / std::sqrt(kPiL) * simpson(f, 0, 12, 12000);
            }
            // For l > 0 at r = 0, i_l(0) = 0, so the kernel must give an exact zero.
            if (c.l > 0 && c.r == 0.0)
                EXPECT_EQ(out[m], 0.0);
            else
                EXPECT_NEAR(out[m], static_cast<double>(want),
                            1e-10 * std::fabs(static_cast<double>(want)) + 1e-14)
                    << c.l << " " << c.r << " " << m;
        }
    }
}

// The raw integrals of one basis by the plain scalar evaluation, all 30
// terms of the large-z series included.
std::vector<double> scalar_raw(const GtoRadialBasis& b, double r, double s) {
    const int l = b.l;
    // a is written as 1/(s*s + s*s), and the scalar operations keep the order the kernel uses so
    // that bits match.
    const double a = 1.0 / (s * s + s * s), pref = std::pow(3.141592653589793 / (s * s), 0.75);
    const double ar = a * r, e = std::exp(ar * (-r)), p = std::pow(ar, l), beta = l + 1.5;
    // The log of the prefactor is used only by the large-z branch, which works in logs to avoid
    // overflow in e^z.
    const double log_prefactor = (-a * r * r + std::log(pref)) + std::log(ar) * l;
    std::vector<double> raw(b.count);
    for (int n = 0; n < b.count; ++n) {
        // z = (a r)^2 / d picks the branch; h = (n + l + 3)/2 is the series' first parameter.
        const double d = b.exponents[n] + a, z = (ar * ar) / d, h = ((n + l) + 3) * 0.5;
        // Beyond z = 30 a fixed 30-term asymptotic series is used, with no early stop, and the
        // result is combined in log space.
        if (z > 30.0) {
            double t = 1.0, sum = 1.0;
            for (int k = 1; k <= 30; ++k) {
                t = t * (h - k) * (-(beta - h + k - 1)) / (z * k);
                sum = sum + t;
            }
            raw[n] = std::exp(log_prefactor - std::log(d) * h + z + std::log(z) * (h - beta)) * sum;
        } else {
            // Otherwise the power series is scaled by d^-h, the gamma ratio, (a r)^l, e^(-a r^2)
            // and the prefactor, multiplied in this order.
            raw[n] = std::pow(d, -h) * (hyp1f1(h, l + 1.5, z) * (b.gamma_n[n] / b.gamma_l)) *
                     (p * (e * pref));
        }
    }
    return raw;
}

// The kernel runs its series side by side; each value must still be the one
// of the plain scalar evaluation, to the last bit.
TEST(GtoRadialIntegral, BitwiseTheScalarEvaluation) {
    const double s = 0.3;
    for (int l : {0, 1, 4})
        for (double r : {0.0, 0.4, 1.7, 2.6, 3.9, 4.99}) {
            GtoRadialBasis b;
            build_gto_radial_basis(b, 7, l, 5.0);
            std::vector<double> out, raw;
            gto_radial_integral(b, out, raw, r, s);
            const std::vector<double> want_raw = scalar_raw(b, r, s);
            // Raw values must match the scalar sequence exactly, not within a tolerance.
            EXPECT_EQ(raw, want_raw) << l << " " << r;
            for (int m = 0; m < 7; ++m) {
                double sum = 0.0;
                // Projection onto function m is the sum over n of raw[n] · rows[n][m], accumulated
                // in increasing n.
                for (int n = 0; n < 7; ++n) sum += want_raw[n] * b.rows[n][m];
                EXPECT_EQ(out[m], sum);
            }
        }
}

TEST(FeatomicCutoffFactor, BandAndShortCutoffs) {
    // At or beyond the cutoff the factor is exactly 0.
    EXPECT_EQ(featomic_cutoff_factor(5.0, 5.0), 0.0);
    EXPECT_EQ(featomic_cutoff_factor(6.0, 5.0), 0.0);
    // With cutoff 5, r = 4.5 still gets 1 and the midpoint 4.75 gets 0.5, so the factor falls off
    // between 4.5 and 5.
    EXPECT_EQ(featomic_cutoff_factor(4.5, 5.0), 1.0);
    EXPECT_NEAR(featomic_cutoff_factor(4.75, 5.0), 0.5, 1e-15);
    // A cutoff below the band width bends over the whole range.
    for (double r : {0.0, 0.1, 0.25, 0.39})
        EXPECT_NEAR(featomic_cutoff_factor(r, 0.4), (std::cos(M_PI * r / 0.4) + 1) / 2, 1e-15);
}

}  // namespace

namespace {

using namespace nimbrel;
using LD = long double;

// E1(x) = integral over (0, 1] of exp(-x / u) / u du.
LD e1_reference(LD x) {
    // Simpson's rule with 200000 intervals over u in (0, 1]; the integrand's limit at u = 0 is
    // taken as 0.
    const int n = 200000;
    const LD h = 1.0L / n;
    auto f = [x](LD u) { return u <= 0 ? 0.0L : std::exp(-x / u) / u; };
    LD sum = f(0) + f(1);
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * f(i * h);
    return sum * h / 3;
}

TEST(ExponentialIntegral, SeriesAndContinuedFraction) {
    // The points lie on both sides of x = 1, including 0.999 and 1.0, to cover the change of
    // method the test name gives.
    for (double x : {0.05, 0.5, 0.999, 1.0, 1.5, 3.0, 10.0, 30.0}) {
        const double want = static_cast<double>(e1_reference(x));
        EXPECT_NEAR(exponential_integral_e1(x) / want, 1.0, 1e-11) << x;
    }
    // Zero and negative arguments give +infinity rather than an error.
    EXPECT_EQ(exponential_integral_e1(0.0), INFINITY);
    EXPECT_EQ(exponential_integral_e1(-2.0), INFINITY);
}

// Gamma(s, x) x^-s for s = (3 - p) / 2 by quadrature of t^(s-1) e^-t, in
// u = ln(t / x) where the integrand t^s e^-t is smooth.
LD upper_gamma_scaled(LD s, LD x) {
    const int n = 40000;
    // Substituting t = x e^u gives dt = t du, so t^(s-1) e^-t dt becomes t^s e^-t du. The upper
    // limit t = x + 45 leaves out a tail of order e^-45.
    const LD hi = std::log((x + 45) / x), h = hi / n;
    auto f = [s, x](LD u) {
        const LD t = x * std::exp(u);
        return std::pow(t, s) * std::exp(-t);
    };
    LD sum = f(0) + f(hi);
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * f(i * h);
    // Multiplying by x^-s gives Γ(s, x) x^-s, the quantity the name describes.
    return sum * h / 3 * std::pow(x, -s);
}

TEST(LodePotentialFactor, EveryExponentAgainstTheIncompleteGamma) {
    const double sigma = 0.8;
    for (double k : {0.9, 2.3}) {
        // x = k^2 σ^2 / 2 is the argument of the incomplete gamma function.
        const double x = k * k / 2 * sigma * sigma;
        // Exponent 1 must match the closed form 4π e^(-x)/k^2 to 1e-15.
        EXPECT_NEAR(lode_potential_factor(k, sigma, 1) / (4 * M_PI * std::exp(-x) / (k * k)), 1.0, 1e-15);
        for (int p = 2; p <= 9; ++p) {
            const LD s = (3 - p) / 2.0L;
            // Exponents 2 to 9 are checked against π^(3/2) (2σ^2)^((3-p)/2) / Γ(p/2) · Γ(s, x)
            // x^(-s).
            const LD want = std::pow(M_PI, 1.5) * std::pow(2 * sigma * sigma, (3 - p) / 2.0) /
                            std::tgamma(p / 2.0) * upper_gamma_scaled(s, x);
            EXPECT_NEAR(lode_potential_factor(k, sigma, p) / static_cast<double>(want), 1.0, 1e-10)
                << p << " " << k;
        }
    }
}

TEST(LodeKVectors, HalfSpaceInsideTheSphere) {
    const double cell[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    CancelLatch latch(nullptr);
    const std::vector<LodeKVector> kv = enumerate_lode_kvectors(cell, 1.0, latch);
    // Integer vectors with n^2 in {1, 2}: 18 of them, one of each pair.
    ASSERT_EQ(kv.size(), 9u);
    // The reciprocal lattice step is 2π/10 ≈ 0.628. Vectors with n^2 = 2 have norm ≈ 0.889, below
    // the cutoff 1, and n^2 = 3 gives ≈ 1.088, above it.
    const double unit = 2 * M_PI / 10;
    for (std::size_t a = 0; a < kv.size(); ++a) {
        EXPECT_LT(kv[a].norm, 1.0);
        EXPECT_GT(kv[a].norm, 0.0);
        double n2 = 0;
        for (int d = 0; d < 3; ++d) {
            const double n = kv[a].k[d] / unit;
            EXPECT_NEAR(n, std::round(n), 1e-12);
            n2 += n * n;
            // Direction components must be exactly k/norm, not merely close.
            EXPECT_EQ(kv[a].direction[d], kv[a].k[d] / kv[a].norm);
        }
        EXPECT_LE(n2, 2.0 + 1e-9);
        // No two listed vectors may be negatives of each other.
        for (std::size_t b = 0; b < kv.size(); ++b)
            if (a != b)
                EXPECT_FALSE(std::fabs(kv[a].k[0] + kv[b].k[0]) < 1e-12 &&
                             std::fabs(kv[a].k[1] + kv[b].k[1]) < 1e-12 &&
                             std::fabs(kv[a].k[2] + kv[b].k[2]) < 1e-12);
    }
    // A cell side of 2 gives a reciprocal step of π > 2.5, so no vector fits and the list is
    // empty.
    const double small[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    EXPECT_TRUE(enumerate_lode_kvectors(small, 2.5, latch).empty());
    // The third row is the sum of the first two, so the cell has zero determinant.
    const double flat[9] = {1, 0, 0, 0, 1, 0, 1, 1, 0};
    EXPECT_EQ(test_support::message_of([&] { enumerate_lode_kvectors(flat, 2.5, latch); }),
              "cell matrix is singular");
    // A k cutoff of 1e4 on a cell of side 10 is refused as invalid parameters.
    EXPECT_EQ(test_support::message_of([&] { enumerate_lode_kvectors(cell, 1e4, latch); }),
              "invalid Featomic descriptor parameters");
}

TEST(LodeKVectors, StopsOnACancelledControl) {
    const double cell[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const ControlPtr control = std::make_shared<ComputeControl>();
    control->cancel();
    CancelLatch latch(control);
    // The control is cancelled before the call, so enumeration must stop with CancelledError.
    EXPECT_THROW(enumerate_lode_kvectors(cell, 3.0, latch), CancelledError);
}

}  // namespace

namespace {

TEST(GtoRadialIntegrals, EveryChannelAtOnceEqualsOneByOne) {
    using namespace nimbrel;
    std::vector<GtoRadialBasis> bases(5);
    for (int l = 0; l < 5; ++l) build_gto_radial_basis(bases[l], 7, l, 5.0);
    std::vector<double> all, out, raw;
    for (double r : {0.0, 0.3, 1.9, 2.5, 3.3, 4.99}) {
        // The all-channel output is channel-major: channel l occupies entries 7l to 7l + 6, 35
        // values for 5 channels of 7.
        gto_radial_integrals(bases, all, r, 0.3);
        ASSERT_EQ(all.size(), 35u);
        for (int l = 0; l < 5; ++l) {
            gto_radial_integral(bases[l], out, raw, r, 0.3);
            EXPECT_EQ(std::vector<double>(all.begin() + 7 * l, all.begin() + 7 * l + 7), out)
                << r << " " << l;
        }
    }
}

}  // namespace

namespace {

// The reciprocal vectors of a skewed cell, written out component by
// component: the order of the list and the bits of every vector fix the
// order of the LODE sums over k.
TEST(LodeKVectors, OrderAndBitsOfASkewedCell) {
    using namespace nimbrel;
    const double c[9] = {4.1, 0.3, -0.2, 0.7, 3.6, 0.4, -0.5, 0.9, 5.3};
    const double kc = 4.0;
    // Cell determinant by expansion along the first row; the grouping fixes its rounding.
    const double v = (c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6])) +
                     c[2] * (c[3] * c[7] - c[4] * c[6]);
    const double tau = 6.283185307179586;
    // Cofactors of the cell: row r of the reciprocal cell is a_(r+1) x a_(r+2).
    const double b[3][3] = {
        {(c[4] * c[8] - c[5] * c[7]) / v * tau, (c[5] * c[6] - c[3] * c[8]) / v * tau,
         (c[3] * c[7] - c[4] * c[6]) / v * tau},
        {(c[7] * c[2] - c[8] * c[1]) / v * tau, (c[8] * c[0] - c[6] * c[2]) / v * tau,
         (c[6] * c[1] - c[7] * c[0]) / v * tau},
        {(c[1] * c[5] - c[2] * c[4]) / v * tau, (c[2] * c[3] - c[0] * c[5]) / v * tau,
         (c[0] * c[4] - c[1] * c[3]) / v * tau},
    };
    // Layer counts are integers; a few of each direction are plenty here.
    auto layers = [&](int d) {
        // f = b_(d+1) × b_(d+2) and u = |b0 · (b1 × b2)|. u/|f| is the spacing of lattice planes
        // along direction d, so ceil(kc|f|/u) counts the layers the sphere of radius kc reaches.
        const double* p = b[(d + 1) % 3];
        const double* q = b[(d + 2) % 3];
        const double f[3] = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2],
                             p[0] * q[1] - p[1] * q[0]};
        const double g[3] = {b[1][1] * b[2][2] - b[1][2] * b[2][1], b[1][2] * b[2][0] - b[1][0] * b[2][2],
                             b[1][0] * b[2][1] - b[1][1] * b[2][0]};
        const double u = std::fabs(b[0][0] * g[0] + b[0][1] * g[1] + b[0][2] * g[2]);
        const double n = std::ceil(kc * std::sqrt(f[2] * f[2] + (f[0] * f[0] + f[1] * f[1])) / u);
        // At least one layer is searched in every direction.
        return n < 2.0 ? 1 : static_cast<int>(n);
    };
    const int n1 = layers(0), n2 = layers(1), n3 = layers(2);
    std::vector<std::vector<double>> want;
    auto keep = [&](double x, double y, double z) {
        const double k2 = z * z + (x * x + y * y);
        // Only vectors strictly inside the sphere are kept; the zero vector never reaches this
        // point.
        if (!(k2 < kc * kc)) return;
        const double k = std::sqrt(k2);
        // Each entry is k, its unit direction and its norm, the same seven numbers taken from
        // LodeKVector.
        want.push_back({x, y, z, x / k, y / k, z / k, k});
    };
    // Half-space order: positive multiples of b2 alone, then positive b1 with any b2, then
    // positive b0 with any b1 and b2. This keeps one of each ±k pair and fixes the list order.
    for (int i = 1; i <= n3; ++i) keep(i * b[2][0], i * b[2][1], i * b[2][2]);
    for (int i = 1; i <= n2; ++i)
        for (int j = -n3; j <= n3; ++j)
            keep(j * b[2][0] + i * b[1][0], j * b[2][1] + i * b[1][1], j * b[2][2] + i * b[1][2]);
    for (int i = 1; i <= n1; ++i)
        for (int m = -n2; m <= n2; ++m)
            for (int j = -n3; j <= n3; ++j)
                keep((j * b[2][0] + m * b[1][0]) + i * b[0][0], (j * b[2][1] + m * b[1][1]) + i * b[0][1],
                     (j * b[2][2] + m * b[1][2]) + i * b[0][2]);
    // More than 20 vectors, so order and bits are checked on a non-trivial list.
    ASSERT_GT(want.size(), 20u);

    CancelLatch latch(nullptr);
    const std::vector<LodeKVector> kv = enumerate_lode_kvectors(c, kc, latch);
    std::vector<std::vector<double>> got;
    for (const LodeKVector& k : kv)
        got.push_back({k.k[0], k.k[1], k.k[2], k.direction[0], k.direction[1], k.direction[2], k.norm});
    // Vectors of doubles compare element by element with ==, so the order and every value must
    // match.
    EXPECT_EQ(got, want);
}

}  // namespace

namespace {

// Associated Legendre values by the stated recurrences and the azimuth by its
// two-term recurrence, to the last bit, for a few directions; the degrees
// grow and shrink from call to call, with the same output and scratch.
TEST(RealSphericalHarmonics, BitwiseTheWrittenRecurrences) {
    using namespace nimbrel;
    // The directions include the -z axis and one close to +z, where the azimuth is nearly
    // undefined.
    const double dirs[][3] = {{0.3, -1.2, 0.7}, {-2.0, 0.5, -0.1}, {0.0, 0.0, -3.0}, {1e-3, 2e-3, 0.9}};
    std::vector<double> got, scratch;
    // The degree rises and falls between calls that reuse the same output and scratch, so stale or
    // wrongly sized contents from an earlier call would show.
    for (const int lmax : {6, 2, 11, 1, 6, 13})
        for (const auto& v : dirs) {
            const double rho = std::sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]));
            const double x = v[0] / rho, y = v[1] / rho, ct = v[2] / rho;
            const double st = std::hypot(x, y);
            std::vector<std::vector<double>> P(lmax + 1, std::vector<double>(lmax + 1, 0.0));
            P[0][0] = 0.3989422804014327;
            P[1][0] = 1.7320508075688772 * ct * P[0][0];
            P[1][1] = -1.224744871391589 * st * P[0][0];
            for (int l = 2; l <= lmax; ++l) {
                for (int m = 0; m <= l - 2; ++m) {
                    const double a = std::sqrt(double((l - 1) * (l - 1) - m * m) /
                                               double(4 * (l - 1) * (l - 1) - 1));
                    const double c = std::sqrt(double(4 * l * l - 1) / double(l * l - m * m));
                    // Three-term recurrence in l for m ≤ l - 2; the m = l - 1 and m = l entries
                    // come from P[l-1][l-1] on the next two lines.
                    P[l][m] = (ct * P[l - 1][m] - a * P[l - 2][m]) * c;
                }
                P[l][l - 1] = std::sqrt(2.0 * l + 1.0) * ct * P[l - 1][l - 1];
                P[l][l] = -std::sqrt(1.0 / (2.0 * l) + 1.0) * st * P[l - 1][l - 1];
            }
            std::vector<double> want((lmax + 1) * (lmax + 1), 0.0);
            // The m = 0 harmonics are the Legendre values divided by the literal constant.
            for (int l = 0; l <= lmax; ++l) want[l * l + l] = P[l][0] / 1.4142135623730951;
            // When the projected length st is at or below the threshold, the azimuth is taken as
            // cp = 1, sp = 0.
            const bool azimuth = st > 2.220446049250313e-16;
            const double cp = azimuth ? x / st : 1.0, sp = azimuth ? y / st : 0.0;
            // Seeds for the two-term recurrence. Tracing it, m = 1 gives c1 = -cp, s1 = -sp, and m
            // = 2 gives c1 = 2cp^2 - 1, s1 = 2 cp sp.
            double s2 = sp, c2 = -cp, s1 = 0.0, c1 = 1.0;
            for (int m = 1; m <= lmax; ++m) {
                const double s0 = -2.0 * cp * s1 - s2, c0 = -2.0 * cp * c1 - c2;
                s2 = s1, c2 = c1, s1 = s0, c1 = c0;
                for (int l = m; l <= lmax; ++l) {
                    // Positive m stores the cosine part and negative m the sine part, at indices
                    // l*l + l ± m.
                    want[l * l + l + m] = P[l][m] * c1;
                    want[l * l + l - m] = P[l][m] * s1;
                }
            }
            real_spherical_harmonics(v, lmax, got, scratch);
            EXPECT_EQ(got, want) << lmax << " " << v[0] << " " << v[1] << " " << v[2];
        }
}

}  // namespace

namespace {

// The LODE rows of a small skewed structure against the assembly written out
// term by term: phases, structure factors, the integrals of every |k| and the
// sums over k in list order, to the last bit.
TEST(FeatomicLode, BitwiseTheWrittenAssembly) {
    using namespace nimbrel;
    const double cell[9] = {4.1, 0.3, -0.2, 0.7, 3.6, 0.4, -0.5, 0.9, 5.3};
    const double pos[9] = {0.1, 0.2, 0.3, 1.9, -0.4, 2.2, 3.0, 2.5, 4.7};
    const std::int32_t numbers[3] = {1, 8, 1};
    const std::int32_t pbc[3] = {1, 1, 1};
    const std::int64_t offsets[2] = {0, 3};
    // One periodic structure of three atoms built directly from the arrays above.
    const StructureBatch b{numbers, pos, cell, pbc, offsets, 1, 3};
    // Species positions in p.species: hydrogen maps to 0 and oxygen to 1.
    const std::vector<std::int32_t> index = {0, 1, 0};
    for (std::int32_t exponent : {1, 3}) {
        FeatomicParameters p;
        p.species = {1, 8};
        p.density_width = 0.7;
        p.max_radial = 2;
        p.max_angular = 3;
        p.k_cutoff = 3.0;
        p.exponent = exponent;
        p.radial_radius = 4.0;
        // R = max_radial + 1 and L = max_angular + 1; width = 2·2·3·16 = 192 values per atom.
        const int R = 3, L = 4, ns = 2, width = ns * ns * R * L * L;
        // Pre-filled with -1 so that any entry the kernel leaves unwritten differs from the
        // expected 0.
        std::vector<double> got(3 * width, -1.0);
        const ControlPtr control = std::make_shared<ComputeControl>();
        control->reset(1);
        compute_featomic_lode(b, p, index, width, got.data(), control, simd::widest_vectors());

        CancelLatch latch(nullptr);
        const std::vector<LodeKVector> kv = enumerate_lode_kvectors(cell, p.k_cutoff, latch);
        const std::size_t nk = kv.size();
        ASSERT_GT(nk, 5u);
        const double v = (cell[0] * (cell[4] * cell[8] - cell[5] * cell[7]) -
                          cell[1] * (cell[3] * cell[8] - cell[5] * cell[6])) +
                         cell[2] * (cell[3] * cell[7] - cell[4] * cell[6]);
        // q scales every potential factor by the literal constant over the cell's absolute volume.
        const double q = 12.566370614359172 / std::fabs(v);
        std::vector<std::vector<double>> ct(3, std::vector<double>(nk)), st = ct;
        std::vector<std::vector<double>> sc(ns, std::vector<double>(nk, 0.0)), ss = sc;
        // Per-atom phase cosines and sines for each k, and per-species structure factors summed
        // from them.
        for (int j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < nk; ++k) {
                const double phi = kv[k].k[0] * pos[3 * j] + kv[k].k[1] * pos[3 * j + 1] +
                                   kv[k].k[2] * pos[3 * j + 2];
                ct[j][k] = std::cos(phi);
                st[j][k] = std::sin(phi);
                sc[index[j]][k] += ct[j][k];
                ss[index[j]][k] += st[j][k];
            }
        std::vector<GtoRadialBasis> bases(L);
        for (int l = 0; l < L; ++l) build_gto_radial_basis(bases[l], R, l, p.radial_radius);
        std::vector<std::vector<double>> y(nk), vk(nk, std::vector<double>(L * R));
        std::vector<double> scratch;
        for (std::size_t k = 0; k < nk; ++k) {
            real_spherical_harmonics(kv[k].direction, 3, y[k], scratch);
            const double kn = kv[k].norm;
            for (int l = 0; l < L; ++l) {
                const GtoRadialBasis& g = bases[l];
                double raw[3];
                for (int n = 0; n < R; ++n) {
                    // u = σ_n |k| divided by the literal constant; w = u^l, written out for l up
                    // to 3 since L = 4.
                    const double u = g.sigmas[n] * kn / 1.4142135623730951;
                    const double w = l == 0 ? 1.0 : l == 1 ? u : l == 2 ? u * u : u * u * u;
                    // The hypergeometric argument is -|k|^2 σ_n^2 / 2, multiplied in this grouping
                    // for matching bits.
                    const double f = hyp1f1(((l + n) + 3) * 0.5, l + 1.5,
                                            (((kn * (-0.5)) * kn) * g.sigmas[n]) * g.sigmas[n]);
                    raw[n] = ((g.gamma_n[n] / g.gamma_l) * f) *
                             (w * (g.lode_scale[n] * 1.2533141373155001));
                }
                for (int m = 0; m < R; ++m) {
                    double sum = 0.0;
                    for (int n = 0; n < R; ++n) sum += raw[n] * g.rows[n][m];
                    vk[k][l * R + m] = sum;
                }
            }
        }
        std::vector<double> want(3 * width, 0.0);
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < ns; ++c) {
                std::vector<double> re(nk), im(nk);
                for (std::size_t k = 0; k < nk; ++k) {
                    const double g = lode_potential_factor(kv[k].norm, p.density_width, exponent) * q;
                    // Real and imaginary parts of atom i's phase against the species-c structure
                    // factor, each times 2g.
                    re[k] = (ct[i][k] * sc[c][k] + st[i][k] * ss[c][k]) * (g + g);
                    im[k] = (st[i][k] * sc[c][k] - ss[c][k] * ct[i][k]) * (g + g);
                }
                for (int l = 0; l < L; ++l) {
                    // The sign follows l mod 4: negative for 1 and 2, positive for 0 and 3. Odd l
                    // uses the imaginary part and even l the real part.
                    const double t = (l % 4 == 1 || l % 4 == 2) ? -1.0 : 1.0;
                    for (int m = -l; m <= l; ++m)
                        for (int n = 0; n < R; ++n) {
                            double sum = 0.0;
                            for (std::size_t k = 0; k < nk; ++k)
                                sum += (y[k][l * l + l + m] * vk[k][l * R + n]) * (l % 2 ? im[k] : re[k]);
                            // Layout: atom row, then the block of the atom's own species
                            // (width/ns), then neighbour species c, then (l, m), then n.
                            want[i * width + index[i] * (width / ns) + c * R * L * L + (l * l + l + m) * R +
                                 n] = t * sum;
                        }
                }
            }
        EXPECT_EQ(got, want) << exponent;
    }
}

}  // namespace

namespace {

using namespace nimbrel;

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out(v.size());
    // memcpy is skipped for an empty vector. Comparing the copied integers makes equality a bit
    // test, so -0.0 and 0.0 differ.
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
    return out;
}

std::vector<double> projected(const GtoRadialBasis& b, const std::vector<double>& raw) {
    std::vector<double> out(b.count);
    for (int m = 0; m < b.count; ++m) {
        double sum = 0.0;
        // Same projection and summation order as in the bitwise scalar test above.
        for (int n = 0; n < b.count; ++n) sum += raw[n] * b.rows[n][m];
        out[m] = sum;
    }
    return out;
}

// Each term of the large-z series carries h - k and beta - h + k - 1, with
// h - beta = (n - l) / 2: for odd n + l the first vanishes at k = h, for even
// n + l and n >= l the second at k = (n - l) / 2 + 1; only even n + l with
// n < l keeps all 30 terms non-zero.
TEST(GtoRadialBasis, LargeZSeriesStopsWhereItsTermsVanish) {
    for (int l = 0; l <= 14; ++l) {
        GtoRadialBasis b;
        build_gto_radial_basis(b, 12, l, 5.0);
        EXPECT_EQ(b.beta, l + 1.5);
        for (int n = 0; n < 12; ++n) {
            // Example: l = 0, n = 1 is odd with h = 2, so one non-zero term. l = 0, n = 2 is even
            // with n ≥ l, so (2 - 0)/2 = 1 term.
            const int want = (n + l) % 2 ? (n + l + 1) / 2 : (n >= l ? (n - l) / 2 : 30);
            EXPECT_EQ(b.asymptotic_terms[n], std::min(want, 30)) << l << " " << n;
            EXPECT_EQ(b.h[n], (l + n + 3) / 2.0);
            EXPECT_EQ(b.beta_minus_h[n], b.beta - b.h[n]);
            EXPECT_EQ(b.h_minus_beta[n], b.h[n] - b.beta);
            // Both values are past z = 30, one just beyond the switch and one far beyond it.
            for (double z : {30.5, 4e3}) {
                const double h = b.h[n], beta = b.beta;
                double t = 1.0;
                for (int k = 1; k <= 30; ++k) {
                    // Same term update as scalar_raw; the terms after the stored count must be
                    // exactly zero.
                    t = t * (h - k) * (-(beta - h + k - 1)) / (z * k);
                    if (k <= b.asymptotic_terms[n])
                        EXPECT_NE(t, 0.0) << l << " " << n << " " << k;
                    else
                        EXPECT_EQ(t, 0.0) << l << " " << n << " " << k;
                }
            }
        }
    }
}

// The lanes, their stopping points and the factors kept between calls must
// give the plain evaluation's bits for every channel set, width and radius,
// also when consecutive calls alternate between them and cross z = 30.
TEST(GtoRadialIntegrals, BitwiseTheScalarEvaluationAcrossSettings) {
    struct Setting {
        int count, l_max;
        double radius, s;
    };
    // The second and third share the first one's widths.
    const Setting settings[] = {{7, 4, 5.0, 0.3}, {7, 4, 5.0, 0.45},   {7, 2, 5.0, 0.3}, {12, 9, 6.3, 0.15},
                                {1, 0, 2.5, 0.3}, {10, 12, 4.0, 0.05}, {3, 7, 5.0, 1.6}, {9, 3, 7.0, 0.71}};
    std::vector<std::vector<GtoRadialBasis>> sets;
    for (const Setting& st : settings) {
        sets.emplace_back(st.l_max + 1);
        for (int l = 0; l <= st.l_max; ++l) build_gto_radial_basis(sets.back()[l], st.count, l, st.radius);
    }
    // The distances where z_n = 30, and their neighbours on both sides.
    std::vector<std::vector<double>> distances(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        // a = 1/(2 s^2), written as the kernel writes it.
        const double s = settings[i].s, a = 1.0 / (s * s + s * s);
        for (double r : {0.0, 1e-9, 0.05}) distances[i].push_back(r);
        for (int step = 1; step <= 24; ++step) distances[i].push_back(settings[i].radius * step / 24.0);
        for (int n = 0; n < settings[i].count; ++n) {
            // Solving (a r)^2 / (exponent_n + a) = 30 gives r = sqrt(30 (exponent_n + a)) / a; the
            // two neighbouring doubles straddle the branch switch.
            const double r = std::sqrt(30.0 * (sets[i][0].exponents[n] + a)) / a;
            for (double x : {std::nextafter(r, 0.0), r, std::nextafter(r, 1e9)}) distances[i].push_back(x);
        }
    }
    std::vector<double> all, out, raw;
    std::size_t compared = 0;
    // Distances are the outer loop and settings the inner one, so consecutive calls alternate
    // between settings and between sides of z = 30.
    for (const simd::VectorWidth width : available_widths())
        for (std::size_t j = 0; j < 40; ++j)
            for (std::size_t i = 0; i < sets.size(); ++i) {
                if (j >= distances[i].size()) continue;
                const double r = distances[i][j], s = settings[i].s;
                const std::vector<GtoRadialBasis>& bases = sets[i];
                gto_radial_integrals(bases, all, r, s, width);
                const std::size_t count = settings[i].count;
                ASSERT_EQ(all.size(), bases.size() * count);
                for (std::size_t c = 0; c < bases.size(); ++c) {
                    const std::vector<double> want_raw = scalar_raw(bases[c], r, s);
                    const std::vector<double> want = projected(bases[c], want_raw);
                    const std::vector<double> got(all.begin() + c * count, all.begin() + (c + 1) * count);
                    EXPECT_EQ(bits(got), bits(want)) << i << " " << r << " " << c;
                    gto_radial_integral(bases[c], out, raw, r, s);
                    EXPECT_EQ(bits(raw), bits(want_raw)) << i << " " << r << " " << c;
                    EXPECT_EQ(bits(out), bits(want)) << i << " " << r << " " << c;
                    ++compared;
                }
                // The channels in another order and with gaps.
                const std::vector<GtoRadialBasis> some = {bases[bases.size() / 2], bases[0], bases.back()};
                gto_radial_integrals(some, all, r, s, width);
                for (std::size_t c = 0; c < some.size(); ++c) {
                    const std::vector<double> got(all.begin() + c * count, all.begin() + (c + 1) * count);
                    EXPECT_EQ(bits(got), bits(projected(some[c], scalar_raw(some[c], r, s))))
                        << i << " " << r;
                }
            }
    // At least 1000 channel comparisons per available width.
    EXPECT_GT(compared, 1000u * available_widths().size());
}

// Batches whose pairs put many functions on the power series (short
// distances against narrow bases), on both widths: every kind gives the same
// bits, and both refuse overflowing widths alike.
TEST(FeatomicSpherical, EveryVectorWidthGivesTheSameBits) {
    test_support::OwnedBatch batch;
    Uniform uniform{12345};
    for (int atoms : {1, 9, 14}) {
        // The cell side grows with the atom count, from 2.35 to 6.9.
        const double side = 2.0 + 0.35 * atoms;
        std::vector<double> pos;
        for (int k = 0; k < 3 * atoms; ++k) pos.push_back(side * uniform());
        // Slightly skewed cell: small off-diagonal terms.
        batch.add({side, 0.3, 0.0, 0.0, side * 1.1, -0.2, 0.4, 0.0, side * 0.9}, pos);
    }
    // Every third atom is oxygen and the rest are hydrogen.
    for (std::size_t k = 0; k < batch.numbers.size(); ++k) batch.numbers[k] = k % 3 == 0 ? 8 : 1;
    const StructureBatch view = batch.view();
    struct Setting {
        std::int32_t max_radial, max_angular;
        double cutoff, width;
    };
    for (const Setting st :
         {Setting{12, 4, 5.0, 0.3}, Setting{8, 4, 5.0, 0.3}, Setting{6, 8, 5.0, 0.3},
          Setting{14, 10, 3.1, 0.12}, Setting{0, 0, 2.0, 0.7}, Setting{3, 6, 4.4, 1.9}}) {
        FeatomicParameters p;
        p.species = {1, 8};
        p.max_radial = st.max_radial;
        p.max_angular = st.max_angular;
        p.cutoff = st.cutoff;
        p.density_width = st.width;
        // Kinds 0, 2 and 3 are each checked on every width.
        for (std::int32_t kind : {0, 2, 3}) {
            std::vector<std::vector<double>> results;
            for (const simd::VectorWidth width : available_widths()) {
                std::vector<double> out(
                    static_cast<std::size_t>(view.n_atoms * featomic_spherical_width(p, kind)), -1.0);
                compute_featomic_spherical_batch(view, p, kind, out.data(),
                                                 std::make_shared<ComputeControl>(), width);
                results.push_back(out);
            }
            // Every width must reproduce the first width's bits.
            for (const std::vector<double>& r : results)
                EXPECT_EQ(bits(r), bits(results[0]))
                    << st.max_radial << " " << st.max_angular << " " << kind;
        }
    }
    FeatomicParameters tiny;
    tiny.species = {1, 8};
    // A width of 1e-100 must raise the overflow error on every vector width.
    tiny.density_width = 1e-100;
    std::vector<double> out(static_cast<std::size_t>(view.n_atoms * featomic_spherical_width(tiny, 0)));
    for (const simd::VectorWidth width : available_widths())
        EXPECT_EQ(message_of([&] {
                      compute_featomic_spherical_batch(view, tiny, 0, out.data(),
                                                       std::make_shared<ComputeControl>(), width);
                  }),
                  "Featomic radial integral overflow");
}

}  // namespace

namespace {

using namespace nimbrel;

// A plain evaluation written straight from the definitions, one value at a
// time: the radial integrals (power series with its stopping rule, the 30
// term large-z series), the harmonics with their factors formed where they
// are used, the accumulation and both spectra.
double written_hyp1f1_series(double a, double b, double z) {
    double sum = 1.0;
    double t = 1.0;
    for (int k = 1; k <= 9999; ++k) {
        t = t * z * (k + a - 1.0) / (k * (k + b - 1.0));
        sum = sum + t;
        // The series stops once a term is at most 2e-15 of the sum's magnitude; a non-finite sum
        // becomes the overflow error.
        if (std::fabs(t) <= 2e-15 * std::fabs(sum)) return sum;
        if (!std::isfinite(sum)) throw std::invalid_argument("Featomic radial integral overflow");
    }
    return sum;
}

// Same branches and ordering as scalar_raw, but the power series is the written one above, and the
// result is projected onto the basis.
std::vector<double> written_integrals(const GtoRadialBasis& b, double r, double s) {
    const int l = b.l;
    const double pi = 3.141592653589793;
    const double a = 1.0 / (s * s + s * s);
    const double pref = std::pow(pi / (s * s), 0.75);
    const double ar = a * r;
    const double e = std::exp(ar * (-r));
    const double p = std::pow(ar, l);
    // lambda is the log prefactor used only past z = 30.
    const double lambda = (-(a * r * r) + std::log(pref)) + std::log(ar) * l;
    const double beta = l + 1.5;
    std::vector<double> raw(b.count);
    for (int n = 0; n < b.count; ++n) {
        const double d = b.exponents[n] + a;
        const double z = (ar * ar) / d;
        const double h = ((n + l) + 3) * 0.5;
        if (z > 30.0) {
            double t = 1.0;
            double sum = 1.0;
            for (int k = 1; k <= 30; ++k) {
                t = t * (h - k) * (-(beta - h + k - 1)) / (z * k);
                sum = sum + t;
            }
            raw[n] = std::exp(lambda - std::log(d) * h + z + std::log(z) * (h - beta)) * sum;
        } else {
            const double f = written_hyp1f1_series(h, l + 1.5, z);
            raw[n] = std::pow(d, -h) * (f * (b.gamma_n[n] / b.gamma_l)) * (p * (e * pref));
        }
    }
    std::vector<double> out(b.count);
    for (int m = 0; m < b.count; ++m) {
        double sum = 0.0;
        // Projection with sums in increasing n, as in the kernel.
        for (int n = 0; n < b.count; ++n) sum = sum + raw[n] * b.rows[n][m];
        out[m] = sum;
    }
    return out;
}

std::vector<double> written_harmonics(const double* v, int l_max) {
    std::vector<double> y((l_max + 1) * (l_max + 1), 0.0);
    const double rho = std::sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]));
    double xh = 0.0, yh = 0.0, ct = 1.0;
    // Vectors shorter than 1e-6 keep the +z direction (xh = yh = 0, ct = 1).
    if (!(rho < 1e-6)) {
        xh = v[0] / rho;
        yh = v[1] / rho;
        ct = v[2] / rho;
    }
    std::vector<std::vector<double>> P(l_max + 1, std::vector<double>(l_max + 1, 0.0));
    const double st = std::hypot(xh, yh);
    P[0][0] = 0.3989422804014327;
    // The l = 1 seeds are skipped when l_max is 0, which the P table has no room for.
    if (l_max >= 1) {
        P[1][0] = 1.7320508075688772 * ct * P[0][0];
        P[1][1] = -1.224744871391589 * st * P[0][0];
    }
    for (int l = 2; l <= l_max; ++l) {
        const double dl = l, k = l - 1;
        for (int m = 0; m <= l - 2; ++m) {
            const double dm = m;
            P[l][m] = (ct * P[l - 1][m] -
                       std::sqrt((k * k - dm * dm) / (4.0 * k * k - 1.0)) * P[l - 2][m]) *
                      std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm));
        }
        P[l][l - 1] = std::sqrt(2.0 * dl + 1.0) * ct * P[l - 1][l - 1];
        P[l][l] = -std::sqrt(1.0 / (2.0 * dl) + 1.0) * st * P[l - 1][l - 1];
    }
    for (int l = 0; l <= l_max; ++l) y[l * l + l] = P[l][0] / std::sqrt(2.0);
    double cp = 1.0, sp = 0.0;
    // Below the threshold the azimuth stays at cp = 1, sp = 0, as in the bitwise harmonics test.
    if (st > 2.220446049250313e-16) {
        cp = xh / st;
        sp = yh / st;
    }
    double s2 = sp, c2 = -cp, s1 = 0.0, c1 = 1.0;
    for (int m = 1; m <= l_max; ++m) {
        const double s0 = -2.0 * cp * s1 - s2;
        const double c0 = -2.0 * cp * c1 - c2;
        s2 = s1;
        c2 = c1;
        s1 = s0;
        c1 = c0;
        for (int l = m; l <= l_max; ++l) {
            y[l * l + l + m] = P[l][m] * c1;
            y[l * l + l - m] = P[l][m] * s1;
        }
    }
    return y;
}

// Rows of `kind` for the whole batch, from the neighbour list the kernel
// searches, with coefficients held as c[c][n][l][m].
std::vector<double> written_rows(const StructureBatch& view, const FeatomicParameters& p,
                                 std::int32_t kind) {
    NeighborList nl;
    build_batch_neighbor_list(nl, view, std::make_shared<ComputeControl>(),
                              neighbor_search(p.cutoff, PairFill::count_then_fill));
    // R radial functions, L angular channels and S species.
    const int R = p.max_radial + 1, L = p.max_angular + 1, S = static_cast<int>(p.species.size());
    std::vector<GtoRadialBasis> bases(L);
    for (int l = 0; l < L; ++l) build_gto_radial_basis(bases[l], R, l, p.cutoff);
    const std::int64_t width = featomic_spherical_width(p, kind);
    std::vector<double> out(static_cast<std::size_t>(view.n_atoms * width), 0.0);
    // Position of a species number in p.species.
    auto index_of = [&](std::int32_t number) {
        return static_cast<int>(std::find(p.species.begin(), p.species.end(), number) - p.species.begin());
    };
    for (std::int64_t i = 0; i < view.n_atoms; ++i) {
        // Coefficients per (species, n, l, m), with m stored at offset L - 1 so that m from -(L-1)
        // to L-1 fits.
        std::vector<double> c(static_cast<std::size_t>(S) * R * L * (2 * L - 1), 0.0);
        auto at = [&](int sp, int n, int l, int m) -> double& {
            return c[((static_cast<std::size_t>(sp) * R + n) * L + l) * (2 * L - 1) + (L - 1) + m];
        };
        for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
            const double r = std::sqrt(std::max(nl.squared_distances[e], 0.0));
            // Pairs at or beyond the cutoff, and pairs whose cutoff factor is exactly zero, add
            // nothing.
            if (r >= p.cutoff) continue;
            const double f = featomic_cutoff_factor(r, p.cutoff);
            if (f == 0.0) continue;
            const int sp = index_of(view.numbers[nl.neighbors[e]]);
            const std::vector<double> y = written_harmonics(&nl.displacements[3 * e], p.max_angular);
            for (int l = 0; l < L; ++l) {
                std::vector<double> value = written_integrals(bases[l], r, p.density_width);
                // The cutoff factor multiplies the projected integrals before they meet the
                // harmonics.
                for (double& v : value) v = v * f;
                for (int n = 0; n < R; ++n)
                    for (int m = -l; m <= l; ++m)
                        at(sp, n, l, m) = at(sp, n, l, m) + value[n] * y[l * l + l + m];
            }
        }
        // Each atom writes only into the block of its own species, width/S values long.
        double* row = out.data() + i * width + index_of(view.numbers[i]) * (width / S);
        if (kind == 2) {
            // Kind 2 keeps only the l = 0, m = 0 coefficients: S × R values per block.
            for (int sp = 0; sp < S; ++sp)
                for (int n = 0; n < R; ++n) row[sp * R + n] = at(sp, n, 0, 0);
        } else if (kind == 3) {
            int q = 0;
            for (int c1 = 0; c1 < S; ++c1)
                for (int c2 = c1; c2 < S; ++c2, ++q)
                    for (int l = 0; l < L; ++l) {
                        // Kind 3 pairs species c1 ≤ c2, q counting the pairs. Each (l, na, nb)
                        // entry is (-1)^l/sqrt(2l+1) times the m-sum, and pairs of different
                        // species get the extra literal factor.
                        const double lambda = (l % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * l + 1.0);
                        const double pair = c1 == c2 ? 1.0 : 1.4142135623730951;
                        for (int na = 0; na < R; ++na)
                            for (int nb = 0; nb < R; ++nb) {
                                double sum = 0.0;
                                for (int m = -l; m <= l; ++m)
                                    sum = sum + at(c1, na, l, m) * at(c2, nb, l, m);
                                row[((q * L + l) * R + na) * R + nb] = lambda * pair * sum;
                            }
                    }
        } else {
            // Kind 0 lays out every coefficient as species, then (l, m), then n.
            for (int sp = 0; sp < S; ++sp)
                for (int l = 0; l < L; ++l)
                    for (int m = -l; m <= l; ++m)
                        for (int n = 0; n < R; ++n)
                            row[sp * R * L * L + (l * l + l + m) * R + n] = at(sp, n, l, m);
        }
    }
    return out;
}

TEST(FeatomicSpherical, EveryVectorWidthEqualsTheWrittenEvaluation) {
    test_support::OwnedBatch batch;
    Uniform uniform{777};
    for (int atoms : {1, 6, 11}) {
        const double side = 2.2 + 0.3 * atoms;
        std::vector<double> pos;
        for (int k = 0; k < 3 * atoms; ++k) pos.push_back(side * uniform());
        batch.add({side, 0.2, 0.0, 0.0, side, -0.3, 0.1, 0.0, side * 1.2}, pos);
    }
    for (std::size_t k = 0; k < batch.numbers.size(); ++k) batch.numbers[k] = k % 3 == 1 ? 8 : 1;
    const StructureBatch view = batch.view();
    struct Setting {
        std::int32_t max_radial, max_angular;
        double cutoff, width;
    };
    // The settings include max_angular 0 and a cutoff of 0.4, shorter than the cutoff band.
    for (const Setting st : {Setting{12, 3, 4.5, 0.3}, Setting{6, 5, 3.0, 0.15}, Setting{2, 2, 2.5, 0.8},
                             Setting{0, 1, 3.0, 0.3}, Setting{4, 0, 0.4, 0.3}}) {
        FeatomicParameters p;
        p.species = {1, 8};
        p.max_radial = st.max_radial;
        p.max_angular = st.max_angular;
        p.cutoff = st.cutoff;
        p.density_width = st.width;
        for (std::int32_t kind : {0, 2, 3}) {
            // The expected rows come once per kind, and each width must match them bit for bit.
            const std::vector<double> want = written_rows(view, p, kind);
            for (const simd::VectorWidth width : available_widths()) {
                std::vector<double> out(want.size(), -1.0);
                compute_featomic_spherical_batch(view, p, kind, out.data(),
                                                 std::make_shared<ComputeControl>(), width);
                EXPECT_EQ(bits(out), bits(want)) << st.max_radial << " " << st.max_angular << " " << kind;
            }
        }
    }
}

// Pairs share their integrals where their distances have the same bits:
// within a centre (the images of a lattice), between a pair and its
// reverse, and not across the bound on what is kept (a centre with more
// distances than it holds, and a structure whose distances overflow it, so
// that it is emptied between centres). Every case gives the written bits.
TEST(FeatomicSpherical, SharedIntegralsOfEqualDistancesEqualTheWrittenEvaluation) {
    test_support::OwnedBatch lattice, crowded, mixed;
    // One atom of a cubic lattice: about 6,800 images within the cutoff,
    // more than the integrals kept at this basis size, most at equal distances.
    lattice.add({2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 2.0}, {0.1, 0.2, 0.3});
    Uniform uniform{4242};
    // Eight atoms at random: some 13,000 pairs of about 6,700 distances.
    std::vector<double> pos;
    for (int k = 0; k < 24; ++k) pos.push_back(3.8 * uniform());
    crowded.add({3.8, 0.2, 0.0, 0.1, 3.7, -0.3, 0.0, 0.2, 3.9}, pos);
    // A perfect lattice of two species next to a rattled copy of it.
    std::vector<double> perfect, rattled;
    for (int k = 0; k < 4; ++k)
        for (int x = 0; x < 3; ++x) {
            // Bit x of k selects coordinate x: k = 0..3 gives (0,0,0), (1.5,0,0), (0,1.5,0),
            // (1.5,1.5,0).
            const double v = (k & (1 << x)) ? 1.5 : 0.0;
            perfect.push_back(v);
            // The rattled copy moves each coordinate by up to ±0.025, so its distances no longer
            // repeat.
            rattled.push_back(v + 0.05 * (uniform() - 0.5));
        }
    mixed.add({3.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 3.0}, perfect);
    mixed.add({3.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 3.0}, rattled);
    // Atoms alternate between hydrogen and oxygen across both structures.
    for (std::size_t k = 0; k < mixed.numbers.size(); ++k) mixed.numbers[k] = k % 2 ? 8 : 1;
    struct Case {
        const test_support::OwnedBatch* batch;
        std::int32_t max_radial, max_angular;
        double cutoff;
        std::vector<std::int32_t> kinds;
    };
    const Case cases[] = {
        {&lattice, 14, 10, 23.5, {0}}, {&crowded, 14, 10, 14.0, {0}}, {&mixed, 8, 4, 4.5, {0, 2, 3}}};
    for (const Case& c : cases) {
        const StructureBatch view = c.batch->view();
        FeatomicParameters p;
        p.species = {1, 8};
        p.max_radial = c.max_radial;
        p.max_angular = c.max_angular;
        p.cutoff = c.cutoff;
        p.density_width = 0.5;
        for (const std::int32_t kind : c.kinds) {
            const std::vector<double> want = written_rows(view, p, kind);
            for (const simd::VectorWidth width : available_widths()) {
                std::vector<double> out(want.size(), -1.0);
                compute_featomic_spherical_batch(view, p, kind, out.data(),
                                                 std::make_shared<ComputeControl>(), width);
                EXPECT_EQ(bits(out), bits(want)) << c.cutoff << " " << kind;
            }
        }
    }
}

// The integrals alone at the ends of the power series: the centre itself
// (z = 0 for every function) and distances a last bit either side of z = 30.
TEST(GtoRadialIntegrals, EveryVectorWidthEqualsTheWrittenEvaluationAtTheBranchEnds) {
    for (const int count : {1, 3, 5, 9, 13, 17})
        for (const double s : {0.3, 0.05, 2.0}) {
            std::vector<GtoRadialBasis> bases(7);
            for (int l = 0; l < 7; ++l) build_gto_radial_basis(bases[l], count, l, 4.0);
            const double a = 1.0 / (s * s + s * s);
            // r = 0 gives z = 0 for every function; the two tiny distances sit just above it.
            std::vector<double> distances = {0.0, 1e-300, 1e-160};
            for (int n = 0; n < count; ++n) {
                // Same branch-switch distances as in the settings test, for each function's
                // exponent.
                const double r = std::sqrt(30.0 * (bases[0].exponents[n] + a)) / a;
                for (double x : {std::nextafter(r, 0.0), r, std::nextafter(r, 1e9)}) distances.push_back(x);
            }
            std::vector<double> all;
            for (const simd::VectorWidth width : available_widths())
                for (const double r : distances) {
                    gto_radial_integrals(bases, all, r, s, width);
                    for (int c = 0; c < 7; ++c) {
                        const std::vector<double> want = written_integrals(bases[c], r, s);
                        const std::vector<double> got(all.begin() + c * count,
                                                      all.begin() + (c + 1) * count);
                        EXPECT_EQ(bits(got), bits(want)) << count << " " << s << " " << r << " " << c;
                    }
                }
        }
}

// The integrals of a distance evaluated among many others in one call, in
// any order and at any place in the vectors: their series run for very
// different lengths side by side (z = 0, z either side of 30, far beyond
// it), and a distance's values must still be those it has alone, since
// pairs of equal distances share them.
TEST(GtoRadialIntegrals, ADistanceGetsTheSameBitsAmongAnyOthers) {
    Uniform uniform{99};
    for (const int count : {1, 4, 13, 15})
        for (const double s : {0.3, 0.08, 1.0}) {
            std::vector<GtoRadialBasis> bases(11);
            for (int l = 0; l < 11; ++l) build_gto_radial_basis(bases[l], count, l, 5.0);
            const double a = 1.0 / (s * s + s * s);
            // The list includes 0, tiny and moderate distances, and 40.0, far beyond every basis
            // radius.
            std::vector<double> distances = {0.0, 1e-300, 1e-9, 40.0, 7.3};
            for (int n = 0; n < count; ++n) {
                const double r = std::sqrt(30.0 * (bases[0].exponents[n] + a)) / a;
                for (double x : {std::nextafter(r, 0.0), r, std::nextafter(r, 1e9)}) distances.push_back(x);
            }
            for (int k = 0; k < 40; ++k) distances.push_back(10.0 * uniform());
            const std::size_t row = bases.size() * static_cast<std::size_t>(count);
            for (const simd::VectorWidth width : available_widths()) {
                std::vector<std::vector<double>> alone;
                std::vector<double> out;
                for (const double r : distances) {
                    // This form takes a pointer and a count, here a single distance; its row is
                    // the reference for that distance.
                    gto_radial_integrals(bases, out, &r, 1, s, width);
                    alone.push_back(out);
                    for (std::size_t c = 0; c < bases.size(); ++c)
                        ASSERT_EQ(bits(std::vector<double>(out.begin() + c * count,
                                                           out.begin() + (c + 1) * count)),
                                  bits(written_integrals(bases[c], r, s)))
                            << count << " " << s << " " << r << " " << c;
                }
                // Several orders, and lengths that leave the last vectors part full.
                std::vector<std::size_t> order(distances.size());
                for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
                for (int round = 0; round < 6; ++round) {
                    // Fisher-Yates shuffle driven by the fixed Uniform stream, so the orders
                    // repeat on every run.
                    for (std::size_t j = order.size() - 1; j > 0; --j)
                        std::swap(order[j], order[static_cast<std::size_t>(uniform() * (j + 1))]);
                    // Each round drops one more trailing distance, so lengths vary and the last
                    // vector is often only partly filled.
                    const std::size_t used = order.size() - static_cast<std::size_t>(round);
                    std::vector<double> r(used);
                    for (std::size_t j = 0; j < used; ++j) r[j] = distances[order[j]];
                    gto_radial_integrals(bases, out, r.data(), used, s, width);
                    // The output holds one row of bases.size() × count values per distance, in
                    // input order.
                    ASSERT_EQ(out.size(), used * row);
                    for (std::size_t j = 0; j < used; ++j)
                        EXPECT_EQ(
                            bits(std::vector<double>(out.begin() + j * row, out.begin() + (j + 1) * row)),
                            bits(alone[order[j]]))
                            << count << " " << s << " " << r[j];
                }
            }
        }
}

}  // namespace
