/*
 * Builds the tables of a spherical-Bessel radial basis. For each degree l up to l_max it finds
 * n_radial zeros of j_l and keeps those no larger than the smallest last zero across degrees. It
 * then normalises each kept function by Gauss-Legendre quadrature over [0, r_cut].
 * quorl_mlff_spherical_bessel feeds both the zero search and the norm integrals, while
 * quorl_mlff_gauss_legendre supplies the nodes. quorl_mlff_sizes_fit bounds the largest possible
 * row, and quorl_mlff_feature_count sizes the actual row from the counts the basis produced.
 */
#include "calculators/quorl_mlff/quorl_mlff_basis.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"

namespace nimbrel {

namespace {

[[noreturn]] void fail_zeros() {
    throw std::runtime_error("could not construct QUORL-MLFF radial basis zeros");
}

// Pairs a <= b of u channels.
std::int64_t channel_pairs(std::int64_t u) { return checked_mul(u, checked_add(u, 1)) / 2; }

// First n_radial zeros of j_l, scanning in steps of pi/8 and bisecting each
// sign change. Values polluted by rounding are taken as they come.
std::vector<double> bessel_zeros(std::int32_t l, std::int32_t n_radial) {
    std::vector<double> zeros;
    const double step = kPi / 8.0;
    // The scan ends at (n_radial + l + 8) pi; finding fewer zeros below that throws.
    const double limit = static_cast<double>(static_cast<std::int64_t>(n_radial) + l + 8) * kPi;
    double v = quorl_mlff_spherical_bessel(l, 1e-4);
    for (double x = 1e-4 + step; x < limit; x += step) {
        const double w = quorl_mlff_spherical_bessel(l, x);
        // An exactly zero previous sample also starts a bisection. Then f_left is 0 and every
        // product is <= 0, so right closes on left and the recorded zero is x - step itself. The
        // step before did not count it, since there the product was 0, not below 0.
        if (v == 0.0 || v * w < 0.0) {
            double left = x - step, right = x;
            double f_left = quorl_mlff_spherical_bessel(l, left);
            // 64 halvings of a pi/8 interval go below double spacing, so the bracket ends at equal
            // or adjacent doubles.
            for (int k = 0; k < 64; ++k) {
                const double t = (left + right) / 2.0;
                const double f_t = quorl_mlff_spherical_bessel(l, t);
                if (f_t * f_left <= 0.0) {
                    right = t;
                } else {
                    left = t;
                    f_left = f_t;
                }
            }
            zeros.push_back((left + right) / 2.0);
            if (static_cast<std::int64_t>(zeros.size()) == n_radial) return zeros;
        }
        v = w;
    }
    fail_zeros();
}

}  // namespace

double quorl_mlff_spherical_bessel(std::int32_t l, double x) {
    // Series: 1 - x^2/6 + x^4/120 for l = 0; otherwise x^l/(2l+1)!! times (1 - x^2/(2(2l+3))). For
    // example, l = 2 divides by 3 x 5 = 15.
    if (std::fabs(x) < 1e-4) {
        const double x2 = x * x;
        if (l == 0) return (x2 * x2) / 120.0 + (1.0 - x2 / 6.0);
        double double_factorial = 1.0;
        for (std::int64_t k = 3; k <= 2 * static_cast<std::int64_t>(l) + 1; k += 2)
            double_factorial *= static_cast<double>(k);
        const double tail = 1.0 - x2 / (4.0 * static_cast<double>(l) + 6.0);
        return std::pow(x, static_cast<double>(l)) / double_factorial * tail;
    }
    const double s = std::sin(x), c = std::cos(x);
    double previous = s / x;
    if (l == 0) return previous;
    // Closed form for j_1, then j_(k+1) = (2k+1) j_k / x - j_(k-1) up to degree l.
    double current = s / (x * x) - c / x;
    for (std::int32_t k = 1; k < l; ++k) {
        const double next = static_cast<double>(2 * static_cast<std::int64_t>(k) + 1) * current / x -
                            previous;
        previous = current;
        current = next;
    }
    return current;
}

QUORLMlffQuadrature quorl_mlff_gauss_legendre() {
    constexpr int n = kQuorlQuadraturePoints;
    QUORLMlffQuadrature q;
    for (int i = 0; i < n / 2; ++i) {
        // Newton start for the i-th largest root of P_n, cos(pi (i + 0.75)/(n + 0.5)); only the
        // positive half is solved and each root is mirrored.
        double t = std::cos(kPi * (static_cast<double>(i) + 0.75) / 240.5);
        double t_new = t, slope = 0.0;
        for (int step = 0; step < 100; ++step) {
            double p_prev = 1.0, p = t;  // P_0, P_1
            for (int k = 2; k <= n; ++k) {
                const double next = (static_cast<double>(2 * k - 1) * t * p -
                                     static_cast<double>(k - 1) * p_prev) /
                                    static_cast<double>(k);
                p_prev = p;
                p = next;
            }
            // P'_n(t) = n (t P_n - P_(n-1))/(t^2 - 1), from the recurrence's last two values.
            slope = static_cast<double>(n) * (t * p - p_prev) / (t * t - 1.0);
            t_new = t - p / slope;
            if (std::fabs(t_new - t) < 3e-14) break;
            t = t_new;
        }
        q.nodes[i] = -t_new;
        q.nodes[n - 1 - i] = t_new;
        // The weight 2/((1 - t^2) P'_n(t)^2) is shared by +t and -t.
        const double w = 2.0 / ((1.0 - t_new * t_new) * (slope * slope));
        q.weights[i] = w;
        q.weights[n - 1 - i] = w;
    }
    return q;
}

QUORLMlffRadialBasis build_quorl_mlff_radial_basis(const QUORLMlffOptions& o) {
    // The zero search costs about l_max^3 steps before the norms could fail,
    // seconds at l_max 1000 and minutes beyond; from this degree on they
    // always fail, so the answer is known before any of that work.
    if (o.l_max >= kQuorlUnbuildableDegree) fail_zeros();
    const QUORLMlffQuadrature q = quorl_mlff_gauss_legendre();
    const std::size_t degrees = static_cast<std::size_t>(o.l_max) + 1;
    QUORLMlffRadialBasis basis;
    basis.zeros.reserve(degrees);
    for (std::size_t l = 0; l < degrees; ++l) {
        basis.zeros.push_back(bessel_zeros(static_cast<std::int32_t>(l), o.n_radial));
        for (double z : basis.zeros.back())
            if (!std::isfinite(z)) fail_zeros();
    }

    // This ends as the smallest of the degrees' last zeros and caps every degree. For n_radial 3,
    // j_0 zeros pi, 2pi, 3pi and j_1 zeros near 4.49, 7.73, 10.90 give a cap of 3pi, so l = 0
    // keeps 3 and l = 1 keeps 2.
    double largest = basis.zeros[0].back();
    for (const std::vector<double>& z : basis.zeros)
        if (z.back() < largest) largest = z.back();

    basis.counts.resize(degrees);
    basis.norms.resize(degrees);
    const double half = o.r_cut / 2.0;
    for (std::size_t l = 0; l < degrees; ++l) {
        std::int32_t kept = 0;
        for (double z : basis.zeros[l])
            if (z <= largest) ++kept;
        // One function per degree survives even when its first zero exceeds the cap, so no count
        // is 0.
        if (kept < 1) kept = 1;
        basis.counts[l] = kept;
        basis.norms[l].resize(static_cast<std::size_t>(kept));
        for (std::int32_t n = 0; n < kept; ++n) {
            const double z = basis.zeros[l][static_cast<std::size_t>(n)];
            double sum = 0.0;
            for (int i = 0; i < kQuorlQuadraturePoints; ++i) {
                // Maps each node from [-1, 1] to [0, r_cut], with `half` as the Jacobian, so sum
                // approximates the integral of r^2 j_l(z r / r_cut)^2 over [0, r_cut].
                const double rho = (q.nodes[i] + 1.0) * o.r_cut / 2.0;
                const double j = quorl_mlff_spherical_bessel(static_cast<std::int32_t>(l),
                                                             z * rho / o.r_cut);
                sum += q.weights[i] * half * (rho * rho) * (j * j);
            }
            const double norm = std::sqrt(sum);
            // Huge cutoffs overflow the quadrature; a non-finite norm would
            // turn every feature of the calculator into NaN.
            if (!std::isfinite(norm)) fail_zeros();
            basis.norms[l][static_cast<std::size_t>(n)] = norm;
        }
    }
    return basis;
}

bool quorl_mlff_sizes_fit(const QUORLMlffOptions& o) {
    try {
        const std::int64_t degrees = checked_add(o.l_max, 1);
        // The zero tables' byte size must fit as well as the row.
        checked_product(degrees, o.n_radial, static_cast<std::int64_t>(sizeof(double)));
        const std::int64_t u = checked_mul(static_cast<std::int64_t>(o.species.size()), o.n_radial);
        // A block that is switched off takes no room in the row.
        const std::int64_t radial = o.include_radial ? u : 0;
        // Uses all n_radial functions per degree, the most the basis can keep, so rows built from
        // later counts stay within this bound.
        if (o.include_angular) checked_add(radial, checked_mul(degrees, channel_pairs(u)));
        return true;
    } catch (const std::overflow_error&) {
        return false;
    }
}

std::int64_t quorl_mlff_feature_count(const QUORLMlffOptions& o, const std::vector<std::int32_t>& counts) {
    const std::int64_t s = static_cast<std::int64_t>(o.species.size());
    std::int64_t total = 0;
    // counts.at(0) throws out_of_range on an empty list. With 2 species and counts [3, 2], radial
    // gives 6 and angular 21 + 10, for 37 in all.
    if (o.include_radial) total = checked_mul(s, counts.at(0));
    if (o.include_angular)
        for (std::int32_t c : counts) total = checked_add(total, channel_pairs(checked_mul(s, c)));
    return total;
}

}  // namespace nimbrel
