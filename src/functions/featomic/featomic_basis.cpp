#include "functions/featomic/featomic_basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/radial_overlap.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {

using simd::load2;
using simd::store2;
using simd::v2d;

double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!positive_finite(g)) fail("Featomic radial basis is numerically singular");
    return g;
}

[[noreturn]] void overflow() { fail("Featomic radial integral overflow"); }

// e^z 1F1(f; b; -z) for z < 0, one value of the first parameter.
double kummer_pass(double f, double b, double z) {
    const double x = -z;
    if (x <= std::fabs(b) + 30.0 || f < 0.0) {
        // The terms peak near k = x and fall below the sum's last bit within
        // a few widths sqrt(x) after it; the cap grows with x accordingly.
        const double limit = 500.0 + 4.0 * x;
        double sum = 1.0;
        double t = 1.0;
        bool converged = false;
        for (double k = 1.0; k <= limit; k += 1.0) {
            t = t * x * (k + f - 1.0) / (k * (k + b - 1.0));
            sum = sum + t;
            if (!std::isfinite(sum)) overflow();
            if (sum != 0.0 && std::fabs(t / sum) < 1e-15) {
                converged = true;
                break;
            }
        }
        if (!converged) overflow();
        // Below e^-708 the factor has lost its precision (and soon all of it),
        // while the sum is still finite: the product would be silently wrong.
        const double scale = std::exp(z);
        if (!(scale >= std::numeric_limits<double>::min())) overflow();
        return scale * sum;
    }
    double u = 1.0;
    double v = 1.0;
    double s1 = 1.0;
    double s2 = 1.0;
    for (int k = 1; k <= 30; ++k) {
        u = -u * (k + f - 1.0) * (k + f - b) / (x * k);
        v = -v * (k + b - f - 1.0) * (f - k) / (x * k);
        s1 = s1 + u;
        s2 = s2 + v;
    }
    return s2 * std::exp(std::lgamma(b) - std::lgamma(f)) * std::pow(x, f - b) +
           s1 * std::pow(x, -f) * std::exp(std::lgamma(b) - std::lgamma(b - f) + z) * std::cos(kPi * f);
}

// Per-thread scratch of the radial integrals, one lookup per call.
struct IntegralLanes {
    std::vector<double> d, z, h, beta, t, sum, terms, raw, log_d, log_z;
    std::vector<std::int32_t> asymptotic, series, active;
    std::vector<const GtoRadialBasis*> bases;
};

IntegralLanes& integral_lanes() {
    thread_local IntegralLanes lanes;
    return lanes;
}

// The power series of hyp1f1(a[n], b[n], z[n]) for each listed lane, side by
// side; each lane does exactly the operations of the scalar series.
void hyp1f1_series_lanes(const std::vector<double>& a, const std::vector<double>& b,
                         const std::vector<double>& z, const std::vector<std::int32_t>& listed,
                         std::vector<double>& sums, IntegralLanes& scratch) {
    std::vector<double>& terms = scratch.terms;
    std::vector<std::int32_t>& lanes = scratch.active;
    lanes = listed;
    terms.assign(sums.size(), 1.0);
    for (std::int32_t n : lanes) sums[n] = 1.0;
    for (int k = 1; k <= 9999 && !lanes.empty(); ++k) {
        std::size_t kept = 0;
        for (std::int32_t n : lanes) {
            terms[n] = terms[n] * z[n] * (k + a[n] - 1.0) / (k * (k + b[n] - 1.0));
            sums[n] = sums[n] + terms[n];
            if (!std::isfinite(sums[n])) overflow();
            if (!(std::fabs(terms[n]) <= 2e-15 * std::fabs(sums[n]))) lanes[kept++] = n;
        }
        lanes.resize(kept);
    }
}

}  // namespace

void build_gto_radial_basis(GtoRadialBasis& basis, std::int32_t count, std::int32_t l, double radius) {
    basis.count = count;
    basis.radius = radius;
    basis.l = l;
    basis.sigmas.assign(count, 0.0);
    basis.exponents.assign(count, 0.0);
    basis.gamma_n.assign(count, 0.0);
    basis.lode_scale.assign(count, 0.0);
    basis.rows.clear();
    std::vector<double> norms(count, 0.0);
    for (std::int32_t n = 0; n < count; ++n) {
        const double sigma = (std::max(1.0, std::sqrt(static_cast<double>(n))) * radius) / count;
        basis.sigmas[n] = sigma;
        basis.exponents[n] = 1.0 / ((sigma + sigma) * sigma);
        basis.gamma_n[n] = checked_gamma((l + n + 3) * 0.5);
        basis.lode_scale[n] = std::pow(kSqrt2, n) * std::pow(sigma, n + 3);
        const double g = checked_gamma(n + 1.5);
        norms[n] = std::sqrt(2.0 / (g * std::pow(sigma, 2 * n + 3)));
    }
    basis.gamma_l = checked_gamma(l + 1.5);

    SquareMatrix overlap;
    overlap.n = count;
    overlap.values.assign(static_cast<std::size_t>(count) * count, 0.0);
    for (std::int32_t n = 0; n < count; ++n) {
        for (std::int32_t m = n; m < count; ++m) {
            const double sn = basis.sigmas[n];
            const double sm = basis.sigmas[m];
            const double g = checked_gamma((n + 3 + m) * 0.5);
            const double c = std::pow(0.5 / (sm * sm) + 0.5 / (sn * sn), -(n + m + 3) / 2.0);
            const double p = std::pow(sm, m) * std::pow(sn, n);
            const double q = std::pow(sm * sn, 1.5);
            const double tn = checked_gamma(n + 1.5);
            const double tm = checked_gamma(m + 1.5);
            const double s = g * (c / p) / (q * std::sqrt(tn * tm));
            overlap.values[static_cast<std::size_t>(n) * count + m] = s;
            overlap.values[static_cast<std::size_t>(m) * count + n] = s;
        }
    }
    // Widths so small or large that powers overflow leave NaN in S, which
    // the eigen-solver would not notice.
    if (!all_finite(overlap.values)) fail("Featomic radial basis is numerically singular");
    SquareMatrix w;
    radial_overlap_inverse_sqrt(w, overlap);
    if (!all_finite(w.values)) fail("Featomic radial basis is numerically singular");
    std::vector<std::vector<double>> rows(count, std::vector<double>(count, 0.0));
    for (std::int32_t n = 0; n < count; ++n)
        for (std::int32_t m = 0; m < count; ++m)
            rows[n][m] = norms[n] * w.values[static_cast<std::size_t>(n) * count + m];
    basis.rows = std::move(rows);
}

namespace {

// The integrals of `channels` bases of equal count and radius (so equal
// widths) into out[c * count + n]. Every (channel, function) pair is a lane;
// the lanes' series are independent and run side by side, each with exactly
// the operations of the plain evaluation, so that their divisions overlap.
// What does not depend on l (the density factors, ln d_n and ln z_n) is
// formed once for all channels, with the same values.
void radial_integral_lanes(const GtoRadialBasis* const* bases, std::size_t channels, double r, double s,
                           double* out) {
    const std::int32_t count = bases[0]->count;
    const double a = 1.0 / (s * s + s * s);
    const double pref = std::pow(kPi / (s * s), 0.75);
    const double ar = a * r;
    const double e = std::exp(ar * (-r));
    if (count <= 0) return;
    const double log_pref = std::log(pref);
    const double log_ar = std::log(ar);
    IntegralLanes& lanes = integral_lanes();
    const std::size_t total = channels * static_cast<std::size_t>(count);
    const std::size_t padded = (total + 1) / 2 * 2;
    lanes.d.assign(padded, 1.0);
    lanes.z.assign(padded, 1.0);
    lanes.h.assign(padded, 1.0);
    lanes.beta.assign(padded, 1.0);
    lanes.t.assign(padded, 1.0);
    lanes.sum.assign(padded, 1.0);
    lanes.raw.assign(padded, 0.0);
    lanes.asymptotic.clear();
    lanes.series.clear();
    for (std::size_t c = 0; c < channels; ++c) {
        const std::int32_t l = bases[c]->l;
        for (std::int32_t n = 0; n < count; ++n) {
            const std::size_t lane = c * count + n;
            const double d = bases[c]->exponents[n] + a;
            lanes.d[lane] = d;
            lanes.z[lane] = (ar * ar) / d;
            lanes.h[lane] = ((n + l) + 3) * 0.5;
            lanes.beta[lane] = l + 1.5;
            (lanes.z[lane] > 30.0 ? lanes.asymptotic : lanes.series)
                .push_back(static_cast<std::int32_t>(lane));
        }
    }
    if (!lanes.asymptotic.empty()) {
        // Gamma(h)/Gamma(beta) 1F1(h; beta; z) by its large-z expansion, for
        // every lane at once (only the lanes beyond z = 30 are used).
        const v2d one = {1.0, 1.0};
        for (int k = 1; k <= 30; ++k) {
            const v2d kk = {static_cast<double>(k), static_cast<double>(k)};
            for (std::size_t n = 0; n < padded; n += 2) {
                const v2d h = load2(&lanes.h[n]);
                v2d t = load2(&lanes.t[n]);
                t = t * (h - kk) * (-(((load2(&lanes.beta[n]) - h) + kk) - one)) /
                    (load2(&lanes.z[n]) * kk);
                store2(&lanes.t[n], t);
                store2(&lanes.sum[n], load2(&lanes.sum[n]) + t);
            }
        }
        lanes.log_d.assign(count, 0.0);
        lanes.log_z.assign(count, 0.0);
        for (std::int32_t n = 0; n < count; ++n) {
            lanes.log_d[n] = std::log(lanes.d[n]);
            lanes.log_z[n] = std::log(lanes.z[n]);
        }
        for (std::int32_t lane : lanes.asymptotic) {
            const std::size_t n = static_cast<std::size_t>(lane) % count;
            const std::int32_t l = bases[lane / count]->l;
            const double log_prefactor = (-a * r * r + log_pref) + log_ar * l;
            const double h = lanes.h[lane];
            const double beta = lanes.beta[lane];
            lanes.raw[lane] = std::exp(log_prefactor - lanes.log_d[n] * h + lanes.z[lane] +
                                       lanes.log_z[n] * (h - beta)) *
                              lanes.sum[lane];
        }
    }
    if (!lanes.series.empty()) {
        hyp1f1_series_lanes(lanes.h, lanes.beta, lanes.z, lanes.series, lanes.sum, lanes);
        for (std::int32_t lane : lanes.series) {
            const std::size_t n = static_cast<std::size_t>(lane) % count;
            const GtoRadialBasis& basis = *bases[lane / count];
            const double p = std::pow(ar, basis.l);
            lanes.raw[lane] = std::pow(lanes.d[lane], -lanes.h[lane]) *
                              (lanes.sum[lane] * (basis.gamma_n[n] / basis.gamma_l)) * (p * (e * pref));
        }
    }
    for (std::size_t c = 0; c < channels; ++c) {
        const GtoRadialBasis& basis = *bases[c];
        const double* raw = &lanes.raw[c * count];
        for (std::int32_t m = 0; m < count; ++m) {
            double sum = 0.0;
            for (std::int32_t n = 0; n < count; ++n) sum += raw[n] * basis.rows[n][m];
            out[c * count + m] = sum;
        }
    }
}

}  // namespace

void gto_radial_integral(const GtoRadialBasis& basis, std::vector<double>& out, std::vector<double>& raw,
                         double r, double s) {
    out.assign(basis.count, 0.0);
    raw.assign(basis.count, 0.0);
    const GtoRadialBasis* one = &basis;
    radial_integral_lanes(&one, 1, r, s, out.data());
    if (basis.count > 0)
        std::copy(integral_lanes().raw.begin(), integral_lanes().raw.begin() + basis.count, raw.begin());
}

void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out, double r,
                          double s) {
    const std::size_t count = bases.empty() ? 0 : static_cast<std::size_t>(bases[0].count);
    out.assign(bases.size() * count, 0.0);
    if (bases.empty()) return;
    std::vector<const GtoRadialBasis*>& pointers = integral_lanes().bases;
    pointers.clear();
    for (const GtoRadialBasis& b : bases) pointers.push_back(&b);
    radial_integral_lanes(pointers.data(), pointers.size(), r, s, out.data());
}

double hyp1f1(double a, double b, double z) {
    if (z < 0.0) {
        const double x = -z;
        const double d = b - a;
        if (d <= 0.0 && std::fabs(d - std::round(d)) <= 1e-12) {
            // Kummer's transformation turns the series into a polynomial.
            const double big_n = -std::round(d);
            double t = 1.0;
            double sum = 1.0;
            for (double k = 1.0; k <= big_n; k += 1.0) {
                t = t * x * (k - 1.0 - big_n) / (k * (b + k - 1.0));
                sum = sum + t;
            }
            return std::exp(z) * sum;
        }
        if (z < -8.0) {
            const double i = std::trunc(d);
            if (d < 2.0) return kummer_pass(d, b, z);
            double f = d - i;
            double m0 = kummer_pass(f, b, z);
            f = d - i + 1.0;
            double m1 = kummer_pass(f, b, z);
            // The contiguous relation in the first parameter climbs to d.
            for (double step = 1.0; step <= i - 1.0; step += 1.0) {
                const double m2 = ((2.0 * f - b - z) * m1 + (b - f) * m0) / f;
                m0 = m1;
                m1 = m2;
                f = f + 1.0;
            }
            return m1;
        }
    }
    double sum = 1.0;
    double t = 1.0;
    for (int k = 1; k <= 9999; ++k) {
        t = t * z * (k + a - 1.0) / (k * (k + b - 1.0));
        sum = sum + t;
        // Finiteness first: an infinite sum would pass the convergence test.
        if (!std::isfinite(sum)) overflow();
        if (std::fabs(t) <= 2e-15 * std::fabs(sum)) return sum;
    }
    return sum;
}

void real_spherical_harmonics(const double* v, std::int32_t l_max, std::vector<double>& y,
                              std::vector<double>& p) {
    const std::size_t lm_count = static_cast<std::size_t>(l_max + 1) * (l_max + 1);
    y.assign(lm_count, 0.0);
    const double rho = std::sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]));
    double xh = 0.0;
    double yh = 0.0;
    double cos_theta = 1.0;
    if (!(rho < 1e-6)) {
        xh = v[0] / rho;
        yh = v[1] / rho;
        cos_theta = v[2] / rho;
    }
    p.assign(static_cast<std::size_t>(l_max + 1) * (l_max + 2) / 2, 0.0);
    auto at = [&p](std::int32_t l, std::int32_t m) -> double& {
        return p[static_cast<std::size_t>(l) * (l + 1) / 2 + m];
    };
    const double sin_theta = std::hypot(xh, yh);
    at(0, 0) = 0.3989422804014327;
    if (l_max >= 1) {
        at(1, 0) = 1.7320508075688772 * cos_theta * at(0, 0);
        at(1, 1) = -1.224744871391589 * sin_theta * at(0, 0);
    }
    for (std::int32_t l = 2; l <= l_max; ++l) {
        const double dl = l;
        const double lm1 = l - 1;
        for (std::int32_t m = 0; m <= l - 2; ++m) {
            const double dm = m;
            at(l, m) = (cos_theta * at(l - 1, m) -
                        std::sqrt((lm1 * lm1 - dm * dm) / (4.0 * lm1 * lm1 - 1.0)) * at(l - 2, m)) *
                       std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm));
        }
        at(l, l - 1) = std::sqrt(2.0 * dl + 1.0) * cos_theta * at(l - 1, l - 1);
        at(l, l) = -std::sqrt(1.0 / (2.0 * dl) + 1.0) * sin_theta * at(l - 1, l - 1);
    }
    for (std::int32_t l = 0; l <= l_max; ++l) y[static_cast<std::size_t>(l) * l + l] = at(l, 0) / kSqrt2;
    double c_phi = 1.0;
    double s_phi = 0.0;
    if (sin_theta > 2.220446049250313e-16) {
        c_phi = xh / sin_theta;
        s_phi = yh / sin_theta;
    }
    double s_prev = s_phi;
    double c_prev = -c_phi;
    double s_cur = 0.0;
    double c_cur = 1.0;
    for (std::int32_t m = 1; m <= l_max; ++m) {
        const double s_next = -2.0 * c_phi * s_cur - s_prev;
        const double c_next = -2.0 * c_phi * c_cur - c_prev;
        s_prev = s_cur;
        c_prev = c_cur;
        s_cur = s_next;
        c_cur = c_next;
        for (std::int32_t l = m; l <= l_max; ++l) {
            const std::size_t centre = static_cast<std::size_t>(l) * l + l;
            y[centre + m] = at(l, m) * c_cur;
            y[centre - m] = at(l, m) * s_cur;
        }
    }
}

}  // namespace nimbrel
