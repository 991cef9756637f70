#include "functions/pyxtal/so3_power.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {

constexpr double kEigenvalueFloor = 2.220446049250313e-16;   // 2^-52
constexpr double kSmallestNormal = 2.2250738585072014e-308;  // 2^-1022
// The smallest basis whose overlap has an eigenvalue below that floor
// (about 2e-17 for 12 functions, 4e-16 for 11); see pyxtal_so3_orthonormaliser.
constexpr std::int32_t kSingularBasisSize = 12;

[[noreturn]] void invalid_parameters() { fail("invalid PyXtal descriptor parameters"); }

std::size_t size_of(std::int64_t n) { return static_cast<std::size_t>(n); }

}  // namespace

std::vector<double> pyxtal_polynomial_overlap(std::int32_t n) {
    std::vector<double> s(size_of(checked_product(n, n)));
    for (std::int32_t a = 1; a <= n; ++a)
        for (std::int32_t b = 1; b <= n; ++b) {
            const double num = (2.0 * a + 5) * (2.0 * a + 6) * (2.0 * a + 7) * (2.0 * b + 5) *
                               (2.0 * b + 6) * (2.0 * b + 7);
            const double den = (1.0 * a + b + 5) * (1.0 * a + b + 6) * (1.0 * a + b + 7);
            s[size_of(a - 1) * n + (b - 1)] = std::sqrt(num) / den;
        }
    return s;
}

std::vector<double> pyxtal_inverse_sqrt_overlap(const std::vector<double>& s, std::int32_t n) {
    std::vector<double> a = s;
    std::vector<double> v(size_of(checked_product(n, n)), 0.0);
    for (std::int32_t k = 0; k < n; ++k) v[size_of(k) * n + k] = 1.0;
    auto A = [&](std::int32_t i, std::int32_t j) -> double& { return a[size_of(i) * n + j]; };
    auto V = [&](std::int32_t i, std::int32_t j) -> double& { return v[size_of(i) * n + j]; };

    const std::int64_t limit = checked_product(100, n, n);
    for (std::int64_t it = 0; it < limit; ++it) {
        std::int32_t p = 0, q = 1;
        double largest = 0.0;
        for (std::int32_t i = 0; i < n; ++i)
            for (std::int32_t j = i + 1; j < n; ++j)
                if (std::fabs(A(i, j)) > largest) {
                    largest = std::fabs(A(i, j));
                    p = i;
                    q = j;
                }
        if (largest < 1e-15) break;
        const double theta = 0.5 * std::atan2(2.0 * A(p, q), A(q, q) - A(p, p));
        const double c = std::cos(theta), sn = std::sin(theta);
        for (std::int32_t k = 0; k < n; ++k) {
            const double kp = A(k, p), kq = A(k, q);
            A(k, p) = c * kp - sn * kq;
            A(k, q) = sn * kp + c * kq;
        }
        for (std::int32_t k = 0; k < n; ++k) {
            const double pk = A(p, k), qk = A(q, k);
            A(p, k) = c * pk - sn * qk;
            A(q, k) = sn * pk + c * qk;
        }
        for (std::int32_t k = 0; k < n; ++k) {
            const double kp = V(k, p), kq = V(k, q);
            V(k, p) = c * kp - sn * kq;
            V(k, q) = sn * kp + c * kq;
        }
    }
    for (std::int32_t k = 0; k < n; ++k)
        if (!(A(k, k) > kEigenvalueFloor)) invalid_parameters();

    std::vector<double> w(size_of(checked_product(n, n)), 0.0);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::int32_t k = 0; k < n; ++k) sum += V(i, k) * V(j, k) / std::sqrt(A(k, k));
            w[size_of(i) * n + j] = sum;
        }
    return w;
}

std::vector<double> pyxtal_so3_orthonormaliser(std::int32_t n_max) {
    // A larger basis holds the overlap of its first functions as a leading
    // block, and adding functions can only lower the smallest eigenvalue:
    // once the first ones fail, every larger basis fails too. Testing that
    // block first keeps a large n_max from costing an O(n^4) sweep only to
    // be refused.
    if (n_max > kSingularBasisSize)
        pyxtal_inverse_sqrt_overlap(pyxtal_polynomial_overlap(kSingularBasisSize), kSingularBasisSize);
    return pyxtal_inverse_sqrt_overlap(pyxtal_polynomial_overlap(n_max), n_max);
}

PyxtalSo3Table pyxtal_so3_radial_table(const PyxtalParameters& p, const std::vector<double>& w) {
    PyxtalSo3Table t;
    const std::int32_t n = p.n_max;
    const double rc = p.cutoff;
    t.degrees = pyxtal_so3_degrees(p.l_max);
    t.n_max = n;
    t.l_max = p.l_max;
    t.n_nodes = checked_mul(10, checked_add(checked_add(n, p.l_max), 1));
    const std::int64_t nq = t.n_nodes;
    t.radii.resize(size_of(nq));
    t.weights.resize(size_of(checked_mul(n, nq)));
    t.bare_weights.resize(size_of(checked_mul(n, nq)));

    std::vector<double> norm(size_of(n));
    for (std::int32_t a = 1; a <= n; ++a) {
        const double v = std::sqrt(2.0 * std::pow(rc, 2 * a + 7) /
                                   ((2.0 * a + 5) * (2.0 * a + 6) * (2.0 * a + 7)));
        norm[size_of(a - 1)] = v;
        t.finite = t.finite && positive_finite(v);
    }
    std::vector<double> phi(size_of(n));
    const double node_weight = kPi / static_cast<double>(nq);
    const double half_rc = rc / 2.0;
    for (std::int64_t q = 1; q <= nq; ++q) {
        const double x = std::cos((2.0 * static_cast<double>(q) - 1.0) * kPi /
                                  (2.0 * static_cast<double>(nq)));
        const double r = (x + 1.0) * rc / 2.0;
        t.radii[size_of(q - 1)] = r;
        for (std::int32_t a = 1; a <= n; ++a)
            phi[size_of(a - 1)] = std::pow(rc - r, a + 2) / norm[size_of(a - 1)];
        const double chebyshev = std::sqrt(std::max(1.0 - x * x, 0.0));
        const double r2 = r * r;
        const double gauss = std::exp(-p.alpha * r2);
        for (std::int32_t k = 0; k < n; ++k) {
            double g = 0.0;
            for (std::int32_t a = 0; a < n; ++a) g += w[size_of(k) * n + a] * phi[size_of(a)];
            t.weights[size_of(k) * nq + (q - 1)] = g * chebyshev * r2 * gauss * node_weight * half_rc;
            t.bare_weights[size_of(k) * nq + (q - 1)] = g * chebyshev * r2 * node_weight * half_rc;
            t.finite = t.finite && std::isfinite(t.weights[size_of(k) * nq + (q - 1)]) &&
                       std::isfinite(t.bare_weights[size_of(k) * nq + (q - 1)]);
        }
    }
    // The node nearest the cutoff comes first; the pair distance stays below it.
    t.finite = t.finite && std::isfinite(2.0 * p.alpha * rc * t.radii[0]);
    return t;
}

namespace {

constexpr double kRoundoff = 1.1102230246251565e-16;  // 2^-53, half a unit in the last place
// The upward recurrence serves a degree while the error estimate of
// upward_reach stays within this share of the value (the true error stays
// below about half of it).
constexpr double kUpwardTolerance = 0x1p-40;
// The downward ratios are normalised to the highest degree whose estimate
// stays within this share, so that the degrees above inherit no more.
constexpr double kAnchorTolerance = 0x1p-46;
// The downward start's error at the top degree falls below e^-40.
constexpr double kStartDecay = 40.0;
constexpr int kCellBits = 4;  // 16 cells to an octave of |x|

// The cell of |x| >= 1: its exponent and first four mantissa bits.
std::int64_t bessel_cell(double ax) {
    std::uint64_t bits;
    std::memcpy(&bits, &ax, sizeof bits);
    return static_cast<std::int64_t>(bits >> (52 - kCellBits)) - (std::int64_t{1023} << kCellBits);
}

double bessel_cell_start(std::int64_t cell) {
    const std::uint64_t bits = static_cast<std::uint64_t>(cell + (std::int64_t{1023} << kCellBits))
                               << (52 - kCellBits);
    double ax;
    std::memcpy(&ax, &bits, sizeof ax);
    return ax;
}

struct UpwardReach {
    std::int32_t first;   // the first degree the estimate gives up, at least 4
    std::int32_t anchor;  // the highest degree below it within kAnchorTolerance
};

// The upward recurrence i_(l+1) = i_(l-1) - (2l + 1)/|x| i_l subtracts
// nearly equal terms past a few degrees (about sqrt(|x|) for large |x|): the
// other solution, (-1)^l k_l, which grows with l while i_l falls, carries
// every rounding up by about k_l i_0 / (i_l k_0), e^(l^2/|x|) for large |x|;
// at |x| = 1, i_4 has already lost four digits. The estimate bounds the
// absolute error to first order, with i_0, i_1 and each step taken as one
// unit in the last place off and carried up exactly as k_l grows. Degrees up
// to 3 always stay upward, so that what the recurrence always gave keeps its
// bits (at |x| = 1, i_3 is good to some 5e-13).
UpwardReach upward_reach(double ax, std::int32_t l_max) {
    // in the scaled forms, which hold the same relative errors and do not
    // overflow
    const double e2 = std::exp(-2.0 * ax);
    const double sh = (1.0 - e2) / 2.0, ach = ax * ((1.0 + e2) / 2.0), x2 = ax * ax;
    double below = sh / ax, at = (ach - sh) / x2;  // i_(l-1), i_l
    double e_below = 2.0 * kRoundoff * std::fabs(below),
           e = 2.0 * kRoundoff * (std::fabs(ach) + std::fabs(sh)) / x2;
    UpwardReach r{l_max + 1, 0};
    bool anchored = l_max >= 1 && e <= kAnchorTolerance * std::fabs(at);
    if (anchored) r.anchor = 1;
    for (std::int32_t l = 1; l < l_max; ++l) {
        const double step = (2.0 * l + 1.0) / ax;
        const double t = step * at;
        const double above = below - t;
        const double e_above = e_below + step * e + 2.0 * kRoundoff * (std::fabs(t) + std::fabs(above));
        if (!(e_above <= kUpwardTolerance * std::fabs(above)) && r.first > l_max)
            r.first = std::max(l + 1, 4);
        if (l + 1 >= r.first) break;
        anchored = anchored && e_above <= kAnchorTolerance * std::fabs(above);
        if (anchored) r.anchor = l + 1;
        below = at;
        at = above;
        e_below = e;
        e = e_above;
    }
    r.anchor = std::min(r.anchor, r.first - 1);
    return r;
}

// The cells where some degree up to l_max comes from the downward ratios:
// those at whose lower end the estimate gives up, as it only falls as |x|
// grows. Deciding per cell, once per call, spares every argument the
// estimate, which costs as much as the recurrence it watches, and a cell's
// own start keeps the downward chain, a chain of dependent steps, short. Where 45 |x| exceeds (4 l_max +
// 64)^2, k_l grows by less than e^(l_max^2/|x|) < e^3 and the recurrence holds; there only the estimate's
// sum of roundings could reach the tolerance, at thousands of degrees. The
// downward start: its error at degree l_max falls by i_(k-1) k_k /
// (k_(k-1) i_k) for each degree k above, which stays above
// e^(2 asinh((k - 1/2)/|x|)); summed at the cell's upper end.
void fill_downward_cells(PyxtalSo3Degrees& d) {
    const std::int32_t l_max = d.l_max;
    if (l_max < 4) return;
    const double reach = 4.0 * l_max + 64.0;
    for (std::int64_t cell = 0;; ++cell) {
        const double low = bessel_cell_start(cell);
        if (45.0 * low > reach * reach) break;
        const UpwardReach r = upward_reach(low, l_max);
        if (r.first > l_max) break;
        const double high = bessel_cell_start(cell + 1);
        std::int64_t k = l_max;
        for (double decay = 0.0; decay < kStartDecay;) {
            ++k;
            decay += 2.0 * std::asinh((static_cast<double>(k) - 0.5) / high);
        }
        d.downward_first.push_back(r.first);
        d.downward_anchor.push_back(r.anchor);
        d.downward_top.push_back(checked_int32(k - 1));
    }
}

}  // namespace

PyxtalSo3Degrees pyxtal_so3_degrees(std::int32_t l_max) {
    PyxtalSo3Degrees d;
    d.l_max = l_max;
    const std::int64_t n = static_cast<std::int64_t>(l_max) + 1;
    d.harmonic_norm.resize(size_of(checked_product(n, n + 1) / 2));
    d.harmonic_top.assign(size_of(n), 0);
    d.series_shift.resize(size_of(n));
    d.series_gamma.resize(size_of(n));
    d.expansion_norm.resize(size_of(n));
    for (std::int32_t m = 0; m <= l_max; ++m) d.harmonic_top[size_of(m)] = m - 1;
    for (std::int32_t l = 0; l <= l_max; ++l) {
        for (std::int32_t m = 0; m <= l; ++m) {
            const double ratio = std::exp(std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0));
            const double square = (2.0 * l + 1.0) / kFourPi * ratio;
            d.harmonic_norm[size_of(static_cast<std::int64_t>(l) * (l + 1) / 2 + m)] = std::sqrt(square);
            // The factor falls with l at fixed m, so the degrees it serves
            // are the first ones.
            std::int32_t& top = d.harmonic_top[size_of(m)];
            if (top == l - 1 && ratio >= kSmallestNormal && square >= kSmallestNormal) top = l;
        }
        d.series_shift[size_of(l)] = (l + 1.0) * std::log(2.0);
        d.series_gamma[size_of(l)] = std::lgamma(l + 1.5);
        d.expansion_norm[size_of(l)] = std::sqrt(2.0 * kSqrt2 * kPi / std::sqrt(2.0 * l + 1.0));
    }
    fill_downward_cells(d);
    return d;
}

void pyxtal_spherical_harmonics(double x, double y, double z, const PyxtalSo3Degrees& d, double* leg,
                                std::complex<double>* out) {
    const std::int32_t l_max = d.l_max;
    const std::int64_t n = static_cast<std::int64_t>(l_max) + 1;
    std::fill(out, out + n * n, std::complex<double>(0.0, 0.0));
    const double rho = std::sqrt(x * x + y * y + z * z);
    if (rho <= kEigenvalueFloor) {
        out[0] = {kY00, 0.0};
        return;
    }
    const double ct = z / rho;
    const double st = std::hypot(x, y) / rho;
    const double phi = std::atan2(y, x);
    // P_l^m at l n + m, unnormalised where harmonic_top allows; beyond it
    // the normalised value N_lm P_l^m.
    auto P = [&](std::int32_t l, std::int32_t m) -> double& { return leg[l * n + m]; };
    double diagonal = 0.0;  // N_mm P_m^m of the last order
    for (std::int32_t m = 0; m <= l_max; ++m) {
        const std::int32_t top = std::min(d.harmonic_top[size_of(m)], l_max);
        const double* norm = d.harmonic_norm.data();
        auto N = [&](std::int32_t l) { return norm[static_cast<std::int64_t>(l) * (l + 1) / 2 + m]; };
        if (top >= m) {
            P(m, m) = m == 0 ? 1.0 : -(2.0 * m - 1.0) * st * P(m - 1, m - 1);
            if (m + 1 <= top) P(m + 1, m) = (2.0 * m + 1.0) * ct * P(m, m);
            for (std::int32_t l = m + 2; l <= top; ++l)
                P(l, m) = ((2.0 * l - 1.0) * ct * P(l - 1, m) - (1.0 * l + m - 1.0) * P(l - 2, m)) /
                          (1.0 * l - m);
            diagonal = N(m) * P(m, m);
        } else {
            diagonal = -std::sqrt((2.0 * m + 1.0) / (2.0 * m)) * st * diagonal;
        }
        if (top >= l_max) continue;
        // Past the factor's range, (l - m)!/(l + m)! has left the double
        // range while P_l^m heads beyond it: the normalised recurrence.
        for (std::int32_t l = std::max(top, m - 1) + 1; l <= l_max; ++l) {
            double v;
            if (l == m)
                v = diagonal;
            else if (l == m + 1)
                v = std::sqrt(2.0 * m + 3.0) * ct * (top >= m ? N(m) * P(m, m) : P(m, m));
            else {
                const double below = l - 1 <= top ? N(l - 1) * P(l - 1, m) : P(l - 1, m);
                const double below2 = l - 2 <= top ? N(l - 2) * P(l - 2, m) : P(l - 2, m);
                const double a = std::sqrt((4.0 * l * l - 1.0) / ((1.0 * l - m) * (1.0 * l + m)));
                const double a_below = std::sqrt((4.0 * (l - 1.0) * (l - 1.0) - 1.0) /
                                                 ((l - 1.0 - m) * (l - 1.0 + m)));
                v = a * (ct * below - below2 / a_below);
            }
            P(l, m) = v;
        }
    }
    for (std::int32_t l = 0; l <= l_max; ++l) {
        std::complex<double>* yl = out + static_cast<std::int64_t>(l) * l + l;
        const double* norm = d.harmonic_norm.data() + static_cast<std::int64_t>(l) * (l + 1) / 2;
        for (std::int32_t m = 0; m <= l; ++m) {
            const double kp = l <= d.harmonic_top[size_of(m)] ? norm[m] * P(l, m) : P(l, m);
            const std::complex<double> v(kp * std::cos(m * phi), kp * std::sin(m * phi));
            yl[m] = v;
            if (m > 0) yl[-m] = m % 2 == 0 ? std::conj(v) : -std::conj(v);
        }
    }
}

namespace {

// The power series of i_l for |x| < 1; `log_x` is ln max(|x|, 2^-1022).
double bessel_series(double x, double log_x, std::int32_t l, const PyxtalSo3Degrees& d) {
    double t = std::exp(l * log_x + std::log(kSqrtPi) - d.series_shift[size_of(l)] -
                        d.series_gamma[size_of(l)]);
    double sum = t;
    const double x2 = x * x;
    for (std::int32_t k = 0; k < 80; ++k) {
        t = t * x2 / ((static_cast<double>(l + k) + 1.5) * (4.0 * k + 4.0));
        sum += t;
        if (std::fabs(t) <= 1e-16 * std::fabs(sum)) break;
    }
    return sum;
}

// i_l for l = first .. l_max from the ratios r_k = i_k / i_(k-1), which the
// downward recurrence gives to a few units in the last place (every term is
// positive), normalised to the upward value at `anchor` (Miller's method).
// The ratios are those of a multiple f_k of i_k from f_(k-1) = f_(k+1) +
// (2k + 1)/x f_k, started from f_(top+1) = 0, f_top = 1, which keeps the
// divisions out of the chain of dependent steps; f is scaled back by 2^-600
// whenever it passes 2^600 (f_k / f_(k-1) stays far above 2^-400).
void bessel_from_ratios(double ax, std::int32_t l_max, std::int32_t first, std::int32_t anchor,
                        std::int32_t top, double* out) {
    constexpr double kLarge = 0x1p600, kShrink = 0x1p-600;
    const double inverse = 1.0 / ax;
    double above = 0.0, f = 1.0;  // f_(k+1), f_k
    double kept = 0.0;            // f_(first-1), scaled along with f
    for (std::int32_t k = top; k > anchor; --k) {
        const double below = above + (2.0 * k + 1.0) * inverse * f;
        if (k >= first && k <= l_max) out[k] = f / below;
        if (k == first - 1) kept = f;
        above = f;
        f = below;
        if (f > kLarge) {
            above *= kShrink;
            f *= kShrink;
            kept *= kShrink;
        }
    }
    double v = first - 1 == anchor ? out[anchor] : out[anchor] * (kept / f);
    for (std::int32_t k = first; k <= l_max; ++k) {
        v *= out[k];
        out[k] = v;
    }
}

// i_l for |x| >= 1 from i_0 and i_1: the upward recurrence for every degree
// below the first its cell gives up (see upward_reach), then the downward
// ratios. `sh` and `ach` are sinh|x| and |x| cosh|x| (or both times e^-|x|),
// `x2` is x^2.
void bessel_recurrence(double ax, const PyxtalSo3Degrees& d, double sh, double ach, double x2,
                       double* out) {
    const std::int32_t l_max = d.l_max;
    out[0] = sh / ax;
    if (l_max >= 1) out[1] = (ach - sh) / x2;
    const std::int64_t cell = bessel_cell(ax);
    const bool downward = cell >= 0 && cell < static_cast<std::int64_t>(d.downward_first.size());
    const std::int32_t first = downward ? d.downward_first[size_of(cell)] : l_max + 1;
    for (std::int32_t l = 1; l + 1 < first; ++l) out[l + 1] = out[l - 1] - (2.0 * l + 1.0) / ax * out[l];
    if (downward)
        bessel_from_ratios(ax, l_max, first, d.downward_anchor[size_of(cell)],
                           d.downward_top[size_of(cell)], out);
}

}  // namespace

void modified_spherical_bessel_i(double x, const PyxtalSo3Degrees& d, double* out) {
    const double ax = std::fabs(x);
    if (ax < 1.0) {
        const double log_x = std::log(std::max(ax, 2.2250738585072014e-308));
        for (std::int32_t l = 0; l <= d.l_max; ++l) out[l] = bessel_series(x, log_x, l, d);
        return;
    }
    const double sh = std::sinh(ax), ch = std::cosh(ax);
    bessel_recurrence(ax, d, sh, ax * ch, x * x, out);
}

void scaled_modified_spherical_bessel_i(double x, const PyxtalSo3Degrees& d, double* out) {
    const double ax = std::fabs(x);
    const double e = std::exp(-2.0 * ax);
    // e^-|x| sinh|x| = (1 - e^-2|x|) / 2 and e^-|x| cosh|x| = (1 + e^-2|x|) / 2
    const double sh = (1.0 - e) / 2.0, ch = (1.0 + e) / 2.0;
    bessel_recurrence(ax, d, sh, ax * ch, x * x, out);
}

namespace {

// I[n][l] = sum_q G[n][q] i_l(x_q), in node order.
void radial_integrals(double r, const PyxtalParameters& p, const PyxtalSo3Table& t, So3Workspace& ws) {
    const std::int32_t n = t.n_max, lc = t.l_max + 1;
    double* in = ws.integrals.data();
    double* bessel = ws.bessel.data();
    std::fill(in, in + static_cast<std::int64_t>(n) * lc, 0.0);
    for (std::int64_t q = 0; q < t.n_nodes; ++q) {
        modified_spherical_bessel_i(2.0 * p.alpha * r * t.radii[size_of(q)], t.degrees, bessel);
        for (std::int32_t k = 0; k < n; ++k)
            simd::add_scaled(in + size_of(k) * lc, bessel, t.weights[size_of(k) * t.n_nodes + q],
                             size_of(lc));
    }
}

// The same integrals where some i_l(x_q) overflows: each node's Bessel value
// carries e^-x_q, and e^(x_q - alpha r_q^2 - alpha r^2) is formed as the one
// Gaussian e^(-alpha (r - r_q)^2), so the pair's e^(-alpha r^2) is already in.
void scaled_radial_integrals(double r, const PyxtalParameters& p, const PyxtalSo3Table& t,
                             So3Workspace& ws) {
    const std::int32_t n = t.n_max, lc = t.l_max + 1;
    double* in = ws.integrals.data();
    double* bessel = ws.bessel.data();
    std::fill(in, in + static_cast<std::int64_t>(n) * lc, 0.0);
    for (std::int64_t q = 0; q < t.n_nodes; ++q) {
        const double rq = t.radii[size_of(q)];
        const double x = 2.0 * p.alpha * r * rq;
        if (std::fabs(x) < 1.0) {
            modified_spherical_bessel_i(x, t.degrees, bessel);
            const double e = std::exp(-std::fabs(x));
            for (std::int32_t l = 0; l < lc; ++l) bessel[l] *= e;
        } else {
            scaled_modified_spherical_bessel_i(x, t.degrees, bessel);
        }
        const double d = r - rq;
        const double gauss = std::exp(-p.alpha * (d * d));
        for (std::int32_t k = 0; k < n; ++k)
            simd::add_scaled(in + size_of(k) * lc, bessel,
                             t.bare_weights[size_of(k) * t.n_nodes + q] * gauss, size_of(lc));
    }
}

}  // namespace

void pyxtal_so3_row(std::int64_t i, const NeighborList& nl, const std::int32_t* numbers,
                    const PyxtalParameters& p, const PyxtalSo3Table& t, So3Workspace& ws, double* row,
                    CancelLatch& latch) {
    const std::int32_t n = t.n_max, lmax = t.l_max, lc = lmax + 1, mc = 2 * lmax + 1;
    const std::int64_t block = checked_product(n, lc, mc);
    ws.coefficients.assign(size_of(block), std::complex<double>(0.0, 0.0));
    ws.harmonics.resize(size_of(checked_product(lc, lc)));
    ws.legendre.resize(size_of(checked_product(lc, lc)));
    ws.bessel.resize(size_of(lc));
    ws.integrals.resize(size_of(checked_product(n, lc)));
    std::complex<double>* c = ws.coefficients.data();

    const double rc = p.cutoff;
    const std::int32_t zi = numbers[i];
    for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
        if (latch.poll_every(e - nl.row_offsets[i])) throw CancelledError();
        const double r = std::sqrt(std::max(nl.squared_distances[e], 0.0));
        if (!(r > 0.0 && r < rc)) continue;
        const std::int32_t zj = numbers[nl.neighbors[e]];
        double w = static_cast<double>(zj);
        if (p.weight_on && zj != zi) w = -w;
        const double* d = nl.displacements.data() + 3 * e;
        pyxtal_spherical_harmonics(d[0], d[1], d[2], t.degrees, ws.legendre.data(), ws.harmonics.data());

        radial_integrals(r, p, t, ws);
        const double fc = 0.5 * (std::cos(kPi * r / rc) + 1.0);
        double f = fc * std::exp(-p.alpha * (r * r)) * kFourPi * w;
        const std::int64_t ni = static_cast<std::int64_t>(n) * lc;
        bool finite = true;
        for (std::int64_t k = 0; k < ni; ++k) finite = finite && std::isfinite(ws.integrals[size_of(k)]);
        if (!finite) {
            scaled_radial_integrals(r, p, t, ws);
            f = fc * kFourPi * w;
        }

        for (std::int32_t k = 0; k < n; ++k)
            for (std::int32_t l = 0; l < lc; ++l) {
                const double s = ws.integrals[size_of(k) * lc + l] * f *
                                 t.degrees.expansion_norm[size_of(l)];
                const std::complex<double>* y = ws.harmonics.data() + static_cast<std::int64_t>(l) * l + l;
                std::complex<double>* cl = c + (static_cast<std::int64_t>(k) * lc + l) * mc + lmax;
                for (std::int32_t m = -l; m <= l; ++m)
                    cl[m] = {cl[m].real() + s * y[m].real(), cl[m].imag() + s * y[m].imag()};
            }
    }

    for (std::int32_t a = 0; a < n; ++a)
        for (std::int32_t b = 0; b <= a; ++b)
            for (std::int32_t l = 0; l < lc; ++l) {
                const std::complex<double>* ca = c + (static_cast<std::int64_t>(a) * lc + l) * mc + lmax;
                const std::complex<double>* cb = c + (static_cast<std::int64_t>(b) * lc + l) * mc + lmax;
                double sum = 0.0;
                for (std::int32_t m = -l; m <= l; ++m)
                    sum += ca[m].real() * cb[m].real() + ca[m].imag() * cb[m].imag();
                row[(static_cast<std::int64_t>(a) * (a + 1) / 2 + b) * lc + l] = sum;
            }
}

}  // namespace nimbrel
