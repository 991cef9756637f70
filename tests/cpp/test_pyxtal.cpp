#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "core/constants.hpp"
#include "functions/pyxtal/pyxtal_bispectrum.hpp"
#include "functions/pyxtal/pyxtal_descriptors.hpp"
#include "functions/pyxtal/so3_power.hpp"

namespace {

using namespace nimbrel;

std::vector<std::int32_t> flat(const std::vector<So4IndexTriple>& t) {
    std::vector<std::int32_t> out;
    for (const So4IndexTriple& x : t) out.insert(out.end(), {x.two_j1, x.two_j2, x.two_j});
    return out;
}

TEST(So4IndexTriples, ListsAndFilters) {
    EXPECT_EQ(flat(build_so4_index_triples(2, 2, true)),
              (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2}));
    const std::vector<std::int32_t> plain{0, 0, 0, 1, 0, 1, 1, 1, 2, 2, 0, 2, 2, 2, 2};
    for (int diagonal : {0, 1, 2, 3, 7})
        EXPECT_EQ(flat(build_so4_index_triples(2, diagonal, false)), plain);
    EXPECT_EQ(flat(build_so4_index_triples(2, 3, true)), plain);
    EXPECT_EQ(flat(build_so4_index_triples(2, 0, true)),
              (std::vector<std::int32_t>{0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 2,
                                         2, 0, 2, 2, 1, 1, 2, 2, 0, 2, 2, 2}));
    EXPECT_EQ(flat(build_so4_index_triples(2, 1, true)),
              (std::vector<std::int32_t>{0, 0, 0, 1, 1, 0, 1, 1, 2, 2, 2, 0, 2, 2, 2}));
    EXPECT_EQ(flat(build_so4_index_triples(5, 7, true)), flat(build_so4_index_triples(5, 0, true)));
    EXPECT_TRUE(build_so4_index_triples(-1, 0, true).empty());
    EXPECT_EQ(flat(build_so4_index_triples(0, 0, false)), (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(PyxtalWidth, FromTheRawArguments) {
    PyxtalParameters p;
    p.n_max = 3;
    p.l_max = 3;
    EXPECT_EQ(pyxtal_width(p), 24);
    p.l_max = -2;  // left negative for the array creation to refuse
    EXPECT_EQ(pyxtal_width(p), -6);
    p.n_max = INT32_MAX;
    p.l_max = INT32_MAX;
    EXPECT_THROW(pyxtal_width(p), std::overflow_error);
    // no triple below J = 0, however far below, and 2 l_max in 64 bits
    p.kind = kPyxtalSo4Numbers;
    for (std::int32_t l : {-1, INT32_MIN}) {
        p.l_max = l;
        EXPECT_EQ(pyxtal_width(p), 0) << l;
    }
    p.l_max = INT32_MAX;
    EXPECT_THROW(pyxtal_width(p), std::invalid_argument);
    p.kind = kPyxtalSo4Snap;
    p.twojmax = -7;  // counted as 0: the triple (0, 0, 0)
    EXPECT_EQ(pyxtal_width(p), 1);
}

TEST(ClebschGordan, ClosedForms) {
    const double h = 1.0 / std::sqrt(2.0);
    // two spin-1/2 coupled to 0 and to 1
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 0, 1), -clebsch_gordan(1, 1, 0, 1, 0), 1e-15);
    EXPECT_NEAR(std::fabs(clebsch_gordan(1, 1, 0, 0, 1)), h, 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 2, 0, 1), h, 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 2, 1, 1), 1.0, 1e-15);
    // <1 1; 1 -1 | 2 0> = 1/sqrt(6), <1 0; 1 0 | 2 0> = sqrt(2/3), <1 0; 1 0 | 0 0> = -1/sqrt(3)
    EXPECT_NEAR(clebsch_gordan(2, 2, 4, 2, 0), 1.0 / std::sqrt(6.0), 1e-15);
    EXPECT_NEAR(clebsch_gordan(2, 2, 4, 1, 1), std::sqrt(2.0 / 3.0), 1e-15);
    EXPECT_NEAR(clebsch_gordan(2, 2, 0, 1, 1), -1.0 / std::sqrt(3.0), 1e-15);
    // coupling with j2 = 0 is the identity
    for (int m = 0; m <= 5; ++m) EXPECT_NEAR(clebsch_gordan(5, 0, 5, m, 0), 1.0, 1e-14);
    // odd parity, and total projection outside the coupled range
    EXPECT_EQ(clebsch_gordan(1, 1, 1, 0, 0), 0.0);
    EXPECT_EQ(clebsch_gordan(2, 2, 0, 2, 2), 0.0);
}

TEST(ClebschGordan, OrthogonalityOverMagneticPairs) {
    // sum over m1 + m2 = M of CG(J) CG(J') = delta(J, J')
    for (int j1 = 0; j1 <= 6; ++j1)
        for (int j2 = 0; j2 <= 6; ++j2)
            for (int j = std::abs(j1 - j2); j <= j1 + j2; j += 2)
                for (int jp = std::abs(j1 - j2); jp <= j1 + j2; jp += 2)
                    for (int mm = 0; mm <= j1 + j2; ++mm) {  // 2M + j1 + j2 = 2 mm
                        double sum = 0.0;
                        for (int m1 = 0; m1 <= j1; ++m1) {
                            const int m2 = mm - m1;
                            if (m2 < 0 || m2 > j2) continue;
                            sum += clebsch_gordan(j1, j2, j, m1, m2) * clebsch_gordan(j1, j2, jp, m1, m2);
                        }
                        const int two_m = 2 * mm - j1 - j2;
                        const bool in_range = std::abs(two_m) <= j && std::abs(two_m) <= jp;
                        EXPECT_NEAR(sum, (j == jp && in_range) ? 1.0 : 0.0, 1e-12)
                            << j1 << " " << j2 << " " << j << " " << jp << " " << mm;
                    }
}

TEST(ClebschGordan, LargestSupportedDegreeStaysFinite) {
    EXPECT_TRUE(so4_degree_supported(-4));
    EXPECT_TRUE(so4_degree_supported(75));
    EXPECT_FALSE(so4_degree_supported(76));
    EXPECT_FALSE(so4_degree_supported(4294967294LL));
    // the largest magnetic factor sits at the edges of the largest triple
    for (int j : {70, 71})
        for (int m1 : {0, j / 2, j})
            for (int m2 = 0; m2 <= j; ++m2) {
                const int jj = (j % 2 == 0) ? j : j - 1;
                EXPECT_TRUE(std::isfinite(clebsch_gordan(j, j, jj, m1, m2))) << j << " " << m1 << " " << m2;
            }
    // the largest product of all, (J!)^2 ((J'/2)!)^2 (J + 1) at (J, J', J),
    // J' even, stays finite up to J = 75 and overflows at 76
    for (int j : {72, 73, 74, 75}) {
        const int j2 = j - j % 2;
        for (int m1 : {0, j / 2, j})
            for (int m2 = 0; m2 <= j2; ++m2)
                EXPECT_TRUE(std::isfinite(clebsch_gordan(j, j2, j, m1, m2))) << j << " " << m1 << " " << m2;
    }
    EXPECT_FALSE(std::isfinite(clebsch_gordan(76, 76, 76, 0, 38)));
}

TEST(So4UList, BlocksAreUnitaryAndMatchTheFirstDegree) {
    const int jmax = 7;
    std::vector<So4Complex> u(static_cast<std::size_t>(so4_block_start(jmax + 1)));
    const double x = 0.3, y = -1.1, z = 0.7, rho = std::sqrt(x * x + y * y + z * z);
    so4_u_list(x, y, z, rho, 3.0, 0.2, 0.99, jmax, u.data());
    const double t0 = (rho - 0.2) * 0.99 * kPi / (3.0 - 0.2);
    // J = 1: [[conj a, -conj b], [b, a]]
    const std::complex<double> a(std::cos(t0), -(z / rho) * std::sin(t0)),
        b(y * std::sin(t0) / rho, -x * std::sin(t0) / rho);
    const So4Complex* u1 = u.data() + so4_block_start(1);
    EXPECT_NEAR(u1[0].re, std::conj(a).real(), 1e-15);
    EXPECT_NEAR(u1[0].im, std::conj(a).imag(), 1e-15);
    EXPECT_NEAR(u1[1].re, -std::conj(b).real(), 1e-15);
    EXPECT_NEAR(u1[1].im, -std::conj(b).imag(), 1e-15);
    EXPECT_NEAR(u1[2].re, b.real(), 1e-15);
    EXPECT_NEAR(u1[3].im, a.imag(), 1e-15);
    for (int j = 0; j <= jmax; ++j) {
        const So4Complex* uj = u.data() + so4_block_start(j);
        for (int r = 0; r <= j; ++r)
            for (int s = 0; s <= j; ++s) {
                std::complex<double> dot = 0.0;
                for (int k = 0; k <= j; ++k)
                    dot += std::complex<double>(uj[r * (j + 1) + k].re, uj[r * (j + 1) + k].im) *
                           std::complex<double>(uj[s * (j + 1) + k].re, -uj[s * (j + 1) + k].im);
                EXPECT_NEAR(std::abs(dot - (r == s ? 1.0 : 0.0)), 0.0, 1e-13) << j << " " << r << " " << s;
            }
    }
}

TEST(PyxtalOverlap, InverseSquareRootOfTheBasisOverlap) {
    // the overlap is badly conditioned (its smallest eigenvalue falls about a
    // decade per function), so only small bases are checked this tightly
    for (int n : {1, 3, 5}) {
        const std::vector<double> s = pyxtal_polynomial_overlap(n);
        const std::vector<double> w = pyxtal_inverse_sqrt_overlap(s, n);
        // W S W = 1
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double v = 0.0;
                for (int k = 0; k < n; ++k)
                    for (int l = 0; l < n; ++l) v += w[i * n + k] * s[k * n + l] * w[l * n + j];
                EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-9) << n;
            }
    }
    EXPECT_DOUBLE_EQ(pyxtal_polynomial_overlap(1)[0], 1.0);
    EXPECT_EQ(pyxtal_inverse_sqrt_overlap({4.0}, 1), (std::vector<double>{0.5}));
    // smallest eigenvalues near 4e-16 and 2e-17: the first passes, the second is refused
    EXPECT_NO_THROW(pyxtal_so3_orthonormaliser(11));
    for (int n : {12, 13, 40, 100000})
        EXPECT_THROW(pyxtal_so3_orthonormaliser(n), std::invalid_argument) << n;
    EXPECT_THROW(pyxtal_inverse_sqrt_overlap({1, 1, 1, 1}, 2), std::invalid_argument);
}

TEST(PyxtalHarmonics, ClosedFormsAndAdditionTheorem) {
    const int lmax = 8;
    std::vector<std::complex<double>> y(static_cast<std::size_t>((lmax + 1) * (lmax + 1)));
    std::vector<double> scratch(y.size());
    const PyxtalSo3Degrees d = pyxtal_so3_degrees(lmax);
    const double x0 = 0.4, y0 = -0.9, z0 = 1.3, r = std::sqrt(x0 * x0 + y0 * y0 + z0 * z0);
    pyxtal_spherical_harmonics(x0, y0, z0, d, scratch.data(), y.data());
    const double ct = z0 / r, st = std::hypot(x0, y0) / r, phi = std::atan2(y0, x0);
    EXPECT_NEAR(y[0].real(), 0.5 / std::sqrt(kPi), 1e-15);
    EXPECT_NEAR(y[2].real(), std::sqrt(3.0 / (4.0 * kPi)) * ct, 1e-15);
    const std::complex<double> y11 = -std::sqrt(3.0 / (8.0 * kPi)) * st * std::polar(1.0, phi);
    EXPECT_NEAR(std::abs(y[3] - y11), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(y[1] + std::conj(y11)), 0.0, 1e-15);
    for (int l = 0; l <= lmax; ++l) {
        double sum = 0.0;
        for (int m = -l; m <= l; ++m) sum += std::norm(y[l * l + l + m]);
        EXPECT_NEAR(sum, (2 * l + 1) / (4 * kPi), 1e-13) << l;
    }
    // a direction too short to define one keeps only Y_00
    pyxtal_spherical_harmonics(1e-17, 0.0, 0.0, d, scratch.data(), y.data());
    EXPECT_EQ(y[0], std::complex<double>(1.0 / (2.0 * std::sqrt(kPi)), 0.0));
    for (std::size_t k = 1; k < y.size(); ++k) EXPECT_EQ(y[k], std::complex<double>(0.0, 0.0));
}

TEST(PyxtalBessel, SeriesClosedFormsAndScaledRange) {
    const int lmax = 5;
    const PyxtalSo3Degrees d = pyxtal_so3_degrees(lmax);
    double a[lmax + 1], b[lmax + 1];
    // the series below 1 meets the closed forms at 1 (which lose digits to
    // cancellation there, more with every step of the recurrence)
    modified_spherical_bessel_i(1.0 - 1e-12, d, a);
    modified_spherical_bessel_i(1.0, d, b);
    for (int l = 0; l <= lmax; ++l) EXPECT_NEAR(a[l], b[l], 1e-8 * b[l]) << l;
    modified_spherical_bessel_i(0.5, d, a);
    EXPECT_NEAR(a[0], std::sinh(0.5) / 0.5, 1e-15 * a[0]);
    EXPECT_NEAR(a[1], (0.5 * std::cosh(0.5) - std::sinh(0.5)) / 0.25, 1e-13 * a[1]);
    EXPECT_NEAR(a[2], a[0] - 3.0 / 0.5 * a[1], 1e-12 * a[2]);
    modified_spherical_bessel_i(-0.5, d, b);
    for (int l = 0; l <= lmax; ++l) EXPECT_NEAR(b[l], a[l], 1e-16);
    // the scaled forms are e^-x times the plain ones, and finite past
    // overflow (away from l > x, where the upward recurrence loses digits)
    for (double x : {7.5, 60.0, 500.0}) {
        modified_spherical_bessel_i(x, d, a);
        scaled_modified_spherical_bessel_i(x, d, b);
        for (int l = 0; l <= lmax; ++l)
            EXPECT_NEAR(b[l], a[l] * std::exp(-x), 1e-13 * b[l]) << x << " " << l;
    }
    modified_spherical_bessel_i(720.0, d, a);
    EXPECT_FALSE(std::isfinite(a[0]));
    scaled_modified_spherical_bessel_i(720.0, d, b);
    EXPECT_NEAR(b[0], 1.0 / 1440.0, 1e-18);
    for (int l = 0; l <= lmax; ++l) EXPECT_TRUE(std::isfinite(b[l]) && b[l] > 0.0) << l;
}

// i_l(x) = x^l sum_k (x^2/2)^k / (k! (2l + 2k + 1)!!). Every term is
// positive, so summed in long double it is a reference far below 1e-12.
long double series_reference(int l, long double x) {
    long double t = 1.0L;
    for (int k = 1; k <= l; ++k) t *= x / (2.0L * k + 1.0L);
    long double sum = 0.0L;
    for (int k = 0; k < 100000; ++k) {
        sum += t;
        t *= x * x / (2.0L * (k + 1) * (2.0L * l + 2.0L * k + 3.0L));
        if (t <= sum * 1e-22L) break;
    }
    return sum;
}

void expect_close(double got, long double want, double tol, const char* what, double x, int l) {
    if (want < DBL_MIN) return;  // below the normal range only the size matters
    EXPECT_LE(std::fabs(static_cast<long double>(got) / want - 1.0L), tol)
        << what << " x " << x << " l " << l;
}

TEST(PyxtalBessel, HighPrecisionValuesAcrossDegreesAndArguments) {
    // the reference against mpmath at 50 digits
    const struct {
        int l;
        double x;
        long double value;
    } anchors[] = {{4, 1.0, 0.0011072364609854642805L},     {12, 1.25, 1.8946337676277126338e-12L},
                   {120, 1.0, 9.0886877104762451411e-237L}, {30, 10.0, 1.2292843254988044767e-12L},
                   {60, 50.0, 133773.69005795194713L},      {45, 200.0, 1.0313429240845208219e+82L},
                   {120, 200.0, 7.766061394904730179e+68L}, {200, 7.5, 5.4435935844570247721e-262L}};
    for (const auto& a : anchors) {
        EXPECT_LE(std::fabs(series_reference(a.l, a.x) / a.value - 1.0L), 1e-15L) << a.l << " " << a.x;
        const PyxtalSo3Degrees d = pyxtal_so3_degrees(a.l);
        std::vector<double> out(static_cast<std::size_t>(a.l + 1));
        modified_spherical_bessel_i(a.x, d, out.data());
        expect_close(out[static_cast<std::size_t>(a.l)], a.value, 1e-12, "anchor", a.x, a.l);
    }
    // where the upward recurrence gives way and where it never does, densely
    // and on both sides of the edges of the argument cells that decide the
    // switch (16 to an octave); the top degree of each l_max shows whether
    // the downward start sits high enough
    std::vector<double> xs{1.0, 1.0 + 0x1p-40, 2.95, 4.99, 13.5, 200.0};
    for (double x = 1.0; x < 200.0; x *= 1.0037) xs.push_back(x);
    for (double octave = 1.0; octave < 200.0; octave *= 2.0)
        for (int j = 1; j <= 16; ++j) {
            const double edge = octave * (1.0 + j / 16.0);
            xs.push_back(edge);
            xs.push_back(std::nextafter(edge, 0.0));
        }
    std::vector<std::vector<long double>> reference;
    for (double x : xs) {
        reference.emplace_back();
        for (int l = 0; l <= 200; ++l) reference.back().push_back(series_reference(l, x));
    }
    for (int l_max : {3, 4, 10, 12, 40, 120, 200}) {
        const PyxtalSo3Degrees d = pyxtal_so3_degrees(l_max);
        std::vector<double> out(static_cast<std::size_t>(l_max + 1));
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double x = xs[i];
            const std::vector<long double>& want = reference[i];
            modified_spherical_bessel_i(x, d, out.data());
            for (int l = 0; l <= std::min(l_max, 120); ++l)
                expect_close(out[static_cast<std::size_t>(l)], want[static_cast<std::size_t>(l)], 1e-12,
                             "plain", x, l);
            // beyond degree 120 the values stay close, if not as close
            for (int l = 121; l <= l_max; ++l)
                expect_close(out[static_cast<std::size_t>(l)], want[static_cast<std::size_t>(l)], 1e-11,
                             "plain", x, l);
            for (double v : out) EXPECT_TRUE(std::isfinite(v) && v >= 0.0) << x << " " << l_max;
            modified_spherical_bessel_i(-x, d, out.data());  // even in x
            expect_close(out[static_cast<std::size_t>(l_max)], want[static_cast<std::size_t>(l_max)], 1e-12,
                         "-x", x, l_max);
        }
    }
}

TEST(PyxtalBessel, DownwardCellsGrowWithTheArgument) {
    // a cell's rule serves its whole width only because the upward
    // recurrence holds further up as |x| grows: the first downward degree
    // never falls from one cell to the next, and the cells end where the
    // upward recurrence serves every degree
    for (int l_max : {3, 4, 10, 40, 120, 200, 1000}) {
        const PyxtalSo3Degrees d = pyxtal_so3_degrees(l_max);
        if (l_max < 4) {
            EXPECT_TRUE(d.downward_first.empty());
            continue;
        }
        ASSERT_FALSE(d.downward_first.empty()) << l_max;
        EXPECT_EQ(d.downward_first.front(), 4) << l_max;
        for (std::size_t c = 0; c < d.downward_first.size(); ++c) {
            EXPECT_GE(d.downward_first[c], 4) << l_max << " " << c;
            EXPECT_LE(d.downward_first[c], l_max) << l_max << " " << c;
            EXPECT_LT(d.downward_anchor[c], d.downward_first[c]) << l_max << " " << c;
            EXPECT_GE(d.downward_anchor[c], 0) << l_max << " " << c;
            EXPECT_GT(d.downward_top[c], l_max) << l_max << " " << c;
            if (c > 0) {
                EXPECT_GE(d.downward_first[c], d.downward_first[c - 1]) << l_max << " " << c;
                EXPECT_GE(d.downward_top[c], d.downward_top[c - 1]) << l_max << " " << c;
            }
        }
    }
}

TEST(PyxtalBessel, ScaledFormsPastTheDoubleRange) {
    const int l_max = 150;
    const PyxtalSo3Degrees d = pyxtal_so3_degrees(l_max);
    std::vector<double> out(l_max + 1);
    std::vector<double> xs{1.0, 1.3, 3.0, 30.0, 200.0, 720.0, 2000.0};
    for (double x = 1.0; x < 2000.0; x *= 1.013) xs.push_back(x);
    for (double x : xs) {
        scaled_modified_spherical_bessel_i(x, d, out.data());
        for (int l = 0; l <= l_max; ++l)
            expect_close(out[static_cast<std::size_t>(l)],
                         series_reference(l, x) * std::exp(-static_cast<long double>(x)), 1e-12, "scaled",
                         x, l);
    }
}

TEST(PyxtalBessel, SeriesBelowOneAndAtZero) {
    const int l_max = 120;
    const PyxtalSo3Degrees d = pyxtal_so3_degrees(l_max);
    std::vector<double> out(l_max + 1);
    for (double x : {1e-300, 1e-8, 0.01, 0.3, 0.9, 1.0 - 1e-12, -0.5}) {
        modified_spherical_bessel_i(x, d, out.data());
        for (int l = 0; l <= l_max; ++l)
            expect_close(out[static_cast<std::size_t>(l)], series_reference(l, std::fabs(x)), 1e-12,
                         "series", x, l);
    }
    // i_0(0) = 1; the higher degrees vanish, as far as a double below the
    // normal range tells
    modified_spherical_bessel_i(0.0, d, out.data());
    EXPECT_NEAR(out[0], 1.0, 1e-15);
    for (int l = 1; l <= l_max; ++l)
        EXPECT_TRUE(out[static_cast<std::size_t>(l)] >= 0.0 && out[static_cast<std::size_t>(l)] < DBL_MIN)
            << l;
}

TEST(PyxtalBessel, UpwardRecurrenceKeptWhereItHolds) {
    // bit for bit the specified recurrence up to degree 3 for every argument
    // from 1, and further up for large arguments; at x = 1 degree 4 is not
    const int l_max = 12;
    const PyxtalSo3Degrees d = pyxtal_so3_degrees(l_max);
    std::vector<double> out(l_max + 1), plain(l_max + 1);
    auto upward = [&](double x) {
        const double sh = std::sinh(x), ch = std::cosh(x);
        plain[0] = sh / x;
        plain[1] = (x * ch - sh) / (x * x);
        for (int l = 1; l < l_max; ++l) plain[l + 1] = plain[l - 1] - (2.0 * l + 1.0) / x * plain[l];
    };
    for (double x = 1.0; x < 200.0; x = x * 1.003 + 1e-3) {
        modified_spherical_bessel_i(x, d, out.data());
        upward(x);
        const int kept = x < 150.0 ? 3 : 12;
        for (int l = 0; l <= kept; ++l)
            ASSERT_EQ(out[static_cast<std::size_t>(l)], plain[static_cast<std::size_t>(l)])
                << x << " " << l;
    }
    modified_spherical_bessel_i(1.0, d, out.data());
    upward(1.0);
    EXPECT_NE(out[4], plain[4]);
    EXPECT_LE(std::fabs(out[4] / 0.0011072364609854642805 - 1.0), 1e-14);
    EXPECT_GT(std::fabs(plain[4] / 0.0011072364609854642805 - 1.0), 1e-12);
}

// Y_lm in long double from the unnormalised recurrence, where nothing
// leaves the range up to degree 200.
std::complex<long double> harmonic_reference(int l, int m, long double ct, long double st,
                                             long double phi) {
    std::vector<long double> p(static_cast<std::size_t>(l + 1), 0.0L);
    long double pmm = 1.0L;
    for (int k = 1; k <= m; ++k) pmm = -(2.0L * k - 1.0L) * st * pmm;
    long double prev = 0.0L, cur = pmm;
    for (int k = m + 1; k <= l; ++k) {
        const long double next = ((2.0L * k - 1.0L) * ct * cur - (k + m - 1.0L) * prev) / (k - m);
        prev = cur;
        cur = next;
    }
    const long double norm = std::sqrt((2.0L * l + 1.0L) / (4.0L * 3.14159265358979323846264338327950288L) *
                                       std::exp(std::lgamma(l - m + 1.0L) - std::lgamma(l + m + 1.0L)));
    return std::polar(norm * cur, m * phi);
}

TEST(PyxtalHarmonics, HighDegreesMatchALongDoubleEvaluation) {
    // up to degree 85 every normalisation stays in the normal range and the
    // specified form serves alone
    for (int m = 0; m <= 85; ++m)
        EXPECT_EQ(pyxtal_so3_degrees(85).harmonic_top[static_cast<std::size_t>(m)], 85) << m;
    const int lmax = 200;
    const PyxtalSo3Degrees d = pyxtal_so3_degrees(lmax);
    EXPECT_EQ(d.harmonic_top[86], 85);
    EXPECT_EQ(d.harmonic_top[200], 199);
    std::vector<std::complex<double>> y(static_cast<std::size_t>((lmax + 1) * (lmax + 1)));
    std::vector<double> scratch(y.size());
    for (const auto& v : {std::array<double, 3>{0.4, -0.9, 1.3}, std::array<double, 3>{1.0, 0.3, 0.0},
                          std::array<double, 3>{0.001, 0.002, -1.0}}) {
        pyxtal_spherical_harmonics(v[0], v[1], v[2], d, scratch.data(), y.data());
        const long double rho = std::sqrt(static_cast<long double>(v[0]) * v[0] +
                                          static_cast<long double>(v[1]) * v[1] +
                                          static_cast<long double>(v[2]) * v[2]);
        const long double ct = v[2] / rho,
                          st = std::hypot(static_cast<long double>(v[0]), static_cast<long double>(v[1])) /
                               rho;
        const long double phi = std::atan2(static_cast<long double>(v[1]), static_cast<long double>(v[0]));
        for (int l = 0; l <= lmax; ++l) {
            const double scale = std::sqrt((2.0 * l + 1.0) / kFourPi);
            double sum = 0.0;
            for (int m = -l; m <= l; ++m) sum += std::norm(y[static_cast<std::size_t>(l * l + l + m)]);
            // 2l + 1 terms, each good to some 1e-14 of the scale
            ASSERT_NEAR(sum, scale * scale, 1e-11 * scale * scale) << l;
            for (int m : {l / 3, l / 2, l - 1, l}) {
                if (m < 0) continue;
                const std::complex<long double> want = harmonic_reference(l, m, ct, st, phi);
                const std::complex<double> got = y[static_cast<std::size_t>(l * l + l + m)];
                ASSERT_NEAR(got.real(), static_cast<double>(want.real()), 1e-12 * scale) << l << " " << m;
                ASSERT_NEAR(got.imag(), static_cast<double>(want.imag()), 1e-12 * scale) << l << " " << m;
            }
        }
    }
}

TEST(So4Angle, RefusedWhereAnyPairsAngleWouldOverflow) {
    PyxtalParameters p;
    p.cutoff = 3.5;
    p.rfac0 = 1e307;
    p.rcutfac = 1.0;
    EXPECT_TRUE(so4_angles_finite(p, 3.5));
    p.rfac0 = 1e308;  // 3.5 x 1e308 x pi at the cutoff
    EXPECT_FALSE(so4_angles_finite(p, 3.5));
    // the nearest pairs: (1e-8 - rmin0) rfac0 pi over a tiny rc - rmin0
    p.rfac0 = 1e300;
    p.rmin0 = 3.5 - 0x1p-51;
    EXPECT_FALSE(so4_angles_finite(p, 3.5));
    p.rmin0 = 0.0;
    // radii: the pair cutoffs run from (2 min R) rcutfac to (2 max R) rcutfac;
    // pairs stay within the search radius
    p.neighbor_radii = {1.0, 2.0};
    p.rfac0 = 1.5e307;
    EXPECT_TRUE(so4_angles_finite(p, 3.5));
    EXPECT_FALSE(so4_angles_finite(p, 4.0));
    EXPECT_EQ(so4_angle(1.0, 3.0, 0.5, 0.9), (1.0 - 0.5) * 0.9 * kPi / (3.0 - 0.5));
}

}  // namespace
