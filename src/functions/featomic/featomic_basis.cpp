#include "functions/featomic/featomic_basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/radial_overlap.hpp"
#include "core/simd.hpp"
#include "core/simd_lanes.hpp"

namespace nimbrel {

double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!positive_finite(g)) fail("Featomic radial basis is numerically singular");
    return g;
}

namespace {

using simd::load2;
using simd::store2;
using simd::v2d;
using simd::v4d;

// The length of the large-z expansion of the radial integrals (beyond z = 30).
constexpr std::int32_t kAsymptoticTerms = 30;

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

// The lanes of the large-z series, longest series first and padded to a
// multiple of four, so that the lanes still running at term k are a prefix,
// in whole vectors. Everything here follows from count, the channels' l and which
// functions take the branch (the basis fields it copies depend on (l, n)
// alone).
struct AsymptoticPlan {
    bool set = false;
    std::vector<std::int32_t> channel_l;
    std::vector<unsigned char> asymptotic;
    std::size_t used = 0;
    std::size_t padded = 0;
    std::vector<double> h, beta_minus_h, h_minus_beta;
    std::vector<std::int32_t> lane_of, n_of, c_of, lane_terms;
};

// What the radial integrals keep per thread: the factors that depend only on
// the density width and the basis widths (until either changes), and the
// lanes of one evaluation. Fetched once per evaluation and then used through
// plain pointers.
struct IntegralLanes {
    // The key of the density factors: the bits of s and of the exponents.
    bool density_set = false;
    double density_width = 0.0;
    std::vector<double> exponents;
    double a = 0.0;
    double pref = 0.0;
    double log_pref = 0.0;
    std::vector<double> d, log_d;
    // Per (pair and) radial function of one evaluation.
    std::vector<double> z, log_z;
    // Per (pair and) channel of one evaluation.
    std::vector<double> log_prefactor, power;
    // Per lane ((pair * channels + channel) * count + n).
    std::vector<double> raw;
    // Which functions of the evaluation take the large-z branch.
    std::vector<unsigned char> asymptotic;
    // The large-z lanes: their order and what they take from (l, n), kept
    // while the channels' l and the branch of every function stay the same;
    // one per number of large-z functions, since z_n grows with n and so
    // that number mostly decides which functions they are.
    std::vector<AsymptoticPlan> plans;
    std::vector<double> lane_z, sum;
    // pow(d_n, -h) of the power-series branch per lane, formed on first use
    // and kept while the density factors and the channels' l stay the same.
    std::vector<std::int32_t> decay_l;
    std::vector<double> decay;
    std::vector<unsigned char> decay_known;
    // The power-series lanes.
    std::vector<double> series_a, series_b, series_z, series_sum;
    // Per pair of one evaluation.
    std::vector<std::size_t> pair_asymptotic;
    std::vector<double> pair_scale;
    std::vector<const GtoRadialBasis*> bases;
};

IntegralLanes& integral_lanes() {
    thread_local IntegralLanes lanes;
    return lanes;
}

template <class T>
T* sized(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

bool same_bits(const double* x, const double* y, std::size_t n) {
    return n == 0 || std::memcmp(x, y, n * sizeof(double)) == 0;
}

// a = 1 / (2 s^2), (pi / s^2)^(3/4), its log, d_n = b_n + a and ln d_n: the
// same values for every pair of a call, and of the next calls with the same
// width and basis.
void refresh_density_factors(IntegralLanes& lanes, const GtoRadialBasis& basis, double s) {
    const std::size_t count = static_cast<std::size_t>(basis.count);
    if (lanes.density_set && lanes.exponents.size() == count && same_bits(&lanes.density_width, &s, 1) &&
        same_bits(lanes.exponents.data(), basis.exponents.data(), count))
        return;
    lanes.density_set = false;
    lanes.decay_l.clear();
    lanes.a = 1.0 / (s * s + s * s);
    lanes.pref = std::pow(kPi / (s * s), 0.75);
    lanes.log_pref = std::log(lanes.pref);
    lanes.d.assign(count, 0.0);
    lanes.log_d.assign(count, 0.0);
    for (std::size_t n = 0; n < count; ++n) {
        lanes.d[n] = basis.exponents[n] + lanes.a;
        lanes.log_d[n] = std::log(lanes.d[n]);
    }
    lanes.exponents.assign(basis.exponents.begin(), basis.exponents.end());
    lanes.density_width = s;
    lanes.density_set = true;
}

// The factors of the harmonics' recurrence depend on (l, m) alone: formed
// once per thread, up to the largest degree asked for, with the values the
// recurrence would form.
struct HarmonicFactors {
    std::int32_t l_max = -1;
    // At l (l + 1) / 2 + m for m <= l - 2.
    std::vector<double> lower, upper;
    // At l.
    std::vector<double> next, diagonal;
};

const HarmonicFactors& harmonic_factors(std::int32_t l_max) {
    thread_local HarmonicFactors factors;
    if (l_max <= factors.l_max) return factors;
    factors.l_max = -1;
    const std::size_t size = static_cast<std::size_t>(l_max) + 1;
    factors.lower.assign(size * (size + 1) / 2, 0.0);
    factors.upper.assign(size * (size + 1) / 2, 0.0);
    factors.next.assign(size, 0.0);
    factors.diagonal.assign(size, 0.0);
    for (std::int32_t l = 2; l <= l_max; ++l) {
        const double dl = l;
        const double lm1 = l - 1;
        const std::size_t row = static_cast<std::size_t>(l) * (l + 1) / 2;
        for (std::int32_t m = 0; m <= l - 2; ++m) {
            const double dm = m;
            factors.lower[row + m] = std::sqrt((lm1 * lm1 - dm * dm) / (4.0 * lm1 * lm1 - 1.0));
            factors.upper[row + m] = std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm));
        }
        factors.next[l] = std::sqrt(2.0 * dl + 1.0);
        factors.diagonal[l] = std::sqrt(1.0 / (2.0 * dl) + 1.0);
    }
    factors.l_max = l_max;
    return factors;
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
    basis.beta = l + 1.5;
    basis.h.assign(count, 0.0);
    basis.beta_minus_h.assign(count, 0.0);
    basis.h_minus_beta.assign(count, 0.0);
    basis.asymptotic_terms.assign(count, 0);
    basis.gamma_ratio.assign(count, 0.0);
    for (std::int32_t n = 0; n < count; ++n) {
        const double h = ((n + l) + 3) * 0.5;
        basis.h[n] = h;
        basis.beta_minus_h[n] = basis.beta - h;
        basis.h_minus_beta[n] = h - basis.beta;
        // Term k of the large-z series carries the factors h - k and
        // beta - h + k - 1, both exact here (h - beta = (n - l) / 2); the
        // first k that zeroes one zeroes every later term too. Only even
        // n + l with n < l keeps all terms.
        std::int32_t terms = kAsymptoticTerms;
        for (std::int32_t k = 1; k <= kAsymptoticTerms; ++k)
            if (h - k == 0.0 || ((basis.beta - h) + k) - 1.0 == 0.0) {
                terms = k - 1;
                break;
            }
        basis.asymptotic_terms[n] = terms;
        basis.gamma_ratio[n] = basis.gamma_n[n] / basis.gamma_l;
    }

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

bool plan_matches(const AsymptoticPlan& plan, const GtoRadialBasis* const* bases, std::size_t channels,
                  std::size_t radial, const unsigned char* branch) {
    if (!plan.set || plan.channel_l.size() != channels || plan.asymptotic.size() != radial) return false;
    for (std::size_t c = 0; c < channels; ++c)
        if (plan.channel_l[c] != bases[c]->l) return false;
    return std::memcmp(plan.asymptotic.data(), branch, radial) == 0;
}

// Lanes are padded to a multiple of the widest vector, so that either width
// runs whole vectors over the same lane order.
constexpr std::size_t kLanePadding = 4;

void build_plan(AsymptoticPlan& plan, const GtoRadialBasis* const* bases, std::size_t channels,
                std::size_t radial, const unsigned char* branch) {
    plan.set = false;
    // A counting sort by the number of terms, longest first.
    std::size_t starts[kAsymptoticTerms + 2] = {};
    std::size_t functions = 0;
    for (std::size_t n = 0; n < radial; ++n) functions += branch[n];
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t n = 0; n < radial; ++n)
            if (branch[n]) ++starts[kAsymptoticTerms - bases[c]->asymptotic_terms[n] + 1];
    for (std::int32_t k = 1; k <= kAsymptoticTerms + 1; ++k) starts[k] += starts[k - 1];
    plan.used = channels * functions;
    plan.padded = (plan.used + kLanePadding - 1) / kLanePadding * kLanePadding;
    plan.h.assign(plan.padded, 1.0);
    plan.beta_minus_h.assign(plan.padded, 0.0);
    plan.h_minus_beta.assign(plan.padded, 0.0);
    plan.lane_of.assign(plan.padded, 0);
    plan.n_of.assign(plan.padded, 0);
    plan.c_of.assign(plan.padded, 0);
    plan.lane_terms.assign(plan.padded, 0);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t n = 0; n < radial; ++n) {
            if (!branch[n]) continue;
            const GtoRadialBasis& basis = *bases[c];
            const std::int32_t terms = basis.asymptotic_terms[n];
            const std::size_t i = starts[kAsymptoticTerms - terms]++;
            plan.h[i] = basis.h[n];
            plan.beta_minus_h[i] = basis.beta_minus_h[n];
            plan.h_minus_beta[i] = basis.h_minus_beta[n];
            plan.lane_of[i] = static_cast<std::int32_t>(c * radial + n);
            plan.n_of[i] = static_cast<std::int32_t>(n);
            plan.c_of[i] = static_cast<std::int32_t>(c);
            plan.lane_terms[i] = terms;
        }
    plan.channel_l.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) plan.channel_l[c] = bases[c]->l;
    plan.asymptotic.assign(branch, branch + radial);
    plan.set = true;
}

// The kernels below are written once over a vector type V (core/simd_lanes.hpp).
using simd::broadcast;
using simd::load;
using simd::store;

template <class V>
constexpr int lanes_of = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
using mask_of = decltype(V{} < V{});
// |v|: the sign bits cleared, as fabs does.
template <class V>
NIMBREL_LANES V magnitude(V v) {
    using M = mask_of<V>;
    return (V)((M)v & (M{} + 0x7fffffffffffffffLL));
}
// Whether any lane of a comparison's mask is set. On x86 the lanes' sign
// bits are read at once (the two halves of a four-lane mask or'ed first),
// which keeps the stopping tests off the scalar units.
template <class M>
NIMBREL_LANES bool any(M m) {
#if defined(__SSE2__)
    typedef long long m2 __attribute__((vector_size(16)));
    if constexpr (sizeof(M) == 16) {
        return __builtin_ia32_movmskpd((v2d)m) != 0;
    } else {
        m2 low, high;
        __builtin_memcpy(&low, &m, sizeof low);
        __builtin_memcpy(&high, reinterpret_cast<const char*>(&m) + sizeof low, sizeof high);
        return __builtin_ia32_movmskpd((v2d)(low | high)) != 0;
    }
#else
    long long bits = 0;
    for (int j = 0; j < static_cast<int>(sizeof(M) / sizeof(long long)); ++j) bits |= m[j];
    return bits != 0;
#endif
}

// What the large-z kernel reads and writes: the lanes' factors and sums (in
// plan order), and what the final exponentials take.
struct AsymptoticLanes {
    const double* h;
    const double* beta_minus_h;
    const double* z;
    double* sum;
    const std::int32_t* lane_terms;
    std::size_t used;
    std::size_t padded;
    // raw[lane_of[i]] = exp(log_prefactor[c_of[i]] - log_d[n] h[i] + zn[n] +
    // log_z[n] h_minus_beta[i]) sum[i], n = n_of[i].
    double* raw;
    const std::int32_t* lane_of;
    const std::int32_t* c_of;
    const std::int32_t* n_of;
    const double* log_prefactor;
    const double* log_d;
    const double* zn;
    const double* log_z;
    const double* h_minus_beta;
};

NIMBREL_LANES void finish_lane(const AsymptoticLanes& a, std::size_t i) {
    const std::size_t n = static_cast<std::size_t>(a.n_of[i]);
    a.raw[a.lane_of[i]] = std::exp(a.log_prefactor[a.c_of[i]] - a.log_d[n] * a.h[i] + a.zn[n] +
                                   a.log_z[n] * a.h_minus_beta[i]) *
                          a.sum[i];
}

// One slot of the large-z series: the vector of lanes it runs (from lane
// `first`), that vector's term, sum and k, and how many terms are left.
template <class V>
struct AsymptoticSlot {
    V t, sum, k;
    std::size_t first;
    std::int32_t left;
};

// The vectors a slot runs come one after another from `next`; a vector runs
// as many terms as its first lane (the lanes come longest first), and one
// without any has the sum 1.
template <class V>
struct AsymptoticRun {
    static constexpr std::size_t W = lanes_of<V>;
    const AsymptoticLanes& a;
    std::size_t vectors;
    std::size_t next = 0;
    int live = 0;

    NIMBREL_LANES void seat(AsymptoticSlot<V>& slot) {
        const V one = broadcast<V>(1.0);
        slot.left = 0;
        while (next < vectors) {
            const std::size_t first = W * next++;
            const std::int32_t terms = a.lane_terms[first];
            if (terms == 0) {
                store<V>(a.sum + first, one);
                continue;
            }
            slot.first = first;
            slot.left = terms;
            slot.t = one;
            slot.sum = one;
            slot.k = one;
            ++live;
            return;
        }
    }
    NIMBREL_LANES void step(AsymptoticSlot<V>& slot) {
        if (slot.left == 0) return;
        const V one = broadcast<V>(1.0);
        const V h = load<V>(a.h + slot.first);
        const V b = load<V>(a.beta_minus_h + slot.first);
        const V z = load<V>(a.z + slot.first);
        slot.t = slot.t * (h - slot.k) * (-((b + slot.k) - one)) / (z * slot.k);
        slot.sum = slot.sum + slot.t;
        slot.k = slot.k + one;
        if (__builtin_expect(--slot.left == 0, 0)) {
            store<V>(a.sum + slot.first, slot.sum);
            --live;
            seat(slot);
        }
    }
};

// The large-z series of every lane, t_k = t_(k-1) (h - k) (-(beta - h + k -
// 1)) / (z k) summed from 1 in k order, then their exponentials. Four
// slots each run one vector of lanes with its partial values in registers,
// so that their chains of divisions overlap, and a slot whose vector is
// done takes the next one; the longest vectors start first, so that the
// short ones run beside them.
template <class V>
NIMBREL_LANES void asymptotic_lanes(const AsymptoticLanes& a) {
    AsymptoticRun<V> run{a, a.padded / lanes_of<V>};
    AsymptoticSlot<V> s0, s1, s2, s3;
    run.seat(s0);
    run.seat(s1);
    run.seat(s2);
    run.seat(s3);
    while (run.live > 0) {
        run.step(s0);
        run.step(s1);
        run.step(s2);
        run.step(s3);
    }
    for (std::size_t i = 0; i < a.used; ++i) finish_lane(a, i);
}

// One vector of lanes of the power series: each lane's term, sum, k, the
// item's factors and whether it runs an item.
template <class V>
struct SeriesVector {
    V t, sum, k, a, b, z;
    mask_of<V> live;
};

// The power series of hyp1f1(a_i, b_i, z_i) for `count` items. Each lane runs
// one item with exactly the operations and stopping tests of the scalar
// series; a lane whose item has stopped takes the next item, so that the
// vectors stay full while items remain. The running values stay in
// registers; a lane changes item through memory.
template <class V>
struct SeriesLanes {
    static constexpr int W = lanes_of<V>;
    using M = mask_of<V>;
    const double* a;
    const double* b;
    const double* z;
    double* sums;
    std::size_t count;
    std::size_t next = 0;
    std::size_t running = 0;

    // Lane j takes the next item, or idles on finite factors whose values
    // are never read.
    NIMBREL_LANES void seat(double* lane, std::int64_t* item, int j) {
        lane[0 * W + j] = 1.0;
        lane[1 * W + j] = 1.0;
        lane[2 * W + j] = 1.0;
        lane[3 * W + j] = next < count ? a[next] : 1.0;
        lane[4 * W + j] = next < count ? b[next] : 1.0;
        lane[5 * W + j] = next < count ? z[next] : 0.0;
        if (next < count) {
            item[j] = static_cast<std::int64_t>(next++);
            ++running;
        } else {
            item[j] = -1;
        }
    }
    NIMBREL_LANES void unpack(SeriesVector<V>& v, const double* lane, const std::int64_t* item) {
        v.t = load<V>(lane);
        v.sum = load<V>(lane + W);
        v.k = load<V>(lane + 2 * W);
        v.a = load<V>(lane + 3 * W);
        v.b = load<V>(lane + 4 * W);
        v.z = load<V>(lane + 5 * W);
        for (int j = 0; j < W; ++j) v.live[j] = item[j] >= 0 ? -1 : 0;
    }
    NIMBREL_LANES void start(SeriesVector<V>& v, std::int64_t* item) {
        double lane[6 * W];
        for (int j = 0; j < W; ++j) seat(lane, item, j);
        unpack(v, lane, item);
    }
    NIMBREL_LANES void step(SeriesVector<V>& v, std::int64_t* item) {
        const V one = broadcast<V>(1.0);
        const V k = v.k;
        v.t = v.t * v.z * ((k + v.a) - one) / (k * ((k + v.b) - one));
        v.sum = v.sum + v.t;
        const V size = magnitude(v.sum);
        // Finiteness first: an infinite sum would pass the convergence test.
        const M bad = ~(size <= broadcast<V>(std::numeric_limits<double>::max())) & v.live;
        const M stop = ((magnitude(v.t) <= broadcast<V>(2e-15) * size) | (k == broadcast<V>(9999.0))) &
                       v.live;
        v.k = k + one;
        if (__builtin_expect(!any(bad | stop), 1)) return;
        if (any(bad)) overflow();
        double lane[6 * W];
        store<V>(lane, v.t);
        store<V>(lane + W, v.sum);
        store<V>(lane + 2 * W, v.k);
        store<V>(lane + 3 * W, v.a);
        store<V>(lane + 4 * W, v.b);
        store<V>(lane + 5 * W, v.z);
        for (int j = 0; j < W; ++j) {
            if (!stop[j]) continue;
            sums[item[j]] = lane[W + j];
            --running;
            seat(lane, item, j);
        }
        unpack(v, lane, item);
    }
};

// Three vectors in flight, so that their chains of divisions overlap.
template <class V>
NIMBREL_LANES void series_lanes(const double* a, const double* b, const double* z, double* sums,
                                std::size_t count) {
    constexpr int W = lanes_of<V>;
    SeriesLanes<V> run{a, b, z, sums, count};
    SeriesVector<V> v0, v1, v2;
    std::int64_t item[3 * W];
    run.start(v0, item);
    run.start(v1, item + W);
    run.start(v2, item + 2 * W);
    while (run.running > 0) {
        run.step(v0, item);
        run.step(v1, item + W);
        run.step(v2, item + 2 * W);
    }
}

// K vectors of out_c[start_j ...] = sum over n of raw_c[n] rows_c[n][start_j ...],
// from 0 in n order, for C channels, with all their sums side by side.
template <class V, int K, int C>
NIMBREL_LANES void project_blocks(const GtoRadialBasis* const* bases, const double* raw, double* out,
                                  std::size_t radial, const std::size_t* start) {
    V sum[C][K];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
        for (int j = 0; j < K; ++j) sum[c][j] = broadcast<V>(0.0);
    for (std::size_t n = 0; n < radial; ++n) {
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            const V x = broadcast<V>(raw[c * radial + n]);
            const double* row = bases[c]->rows[n].data();
#pragma GCC unroll 4
            for (int j = 0; j < K; ++j) sum[c][j] = sum[c][j] + x * load<V>(row + start[j]);
        }
    }
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
        for (int j = 0; j < K; ++j) store<V>(out + c * radial + start[j], sum[c][j]);
}

template <class V, int C>
NIMBREL_LANES void project_channels(const GtoRadialBasis* const* bases, const double* raw, double* out,
                                    std::size_t radial) {
    constexpr std::size_t W = lanes_of<V>;
    const std::size_t blocks = (radial + W - 1) / W;
    for (std::size_t b0 = 0; b0 < blocks; b0 += 4) {
        std::size_t start[4];
        const std::size_t k = std::min<std::size_t>(4, blocks - b0);
        for (std::size_t j = 0; j < k; ++j) start[j] = std::min((b0 + j) * W, radial - W);
        if (k == 4)
            project_blocks<V, 4, C>(bases, raw, out, radial, start);
        else if (k == 3)
            project_blocks<V, 3, C>(bases, raw, out, radial, start);
        else if (k == 2)
            project_blocks<V, 2, C>(bases, raw, out, radial, start);
        else
            project_blocks<V, 1, C>(bases, raw, out, radial, start);
    }
}

// out[c * radial + m] = sum over n of raw[c * radial + n] rows_c[n][m], from 0
// in n order, two channels at a time. The last vector of a channel ends at
// its last value and may overlap the one before: the values written twice
// are formed the same way.
template <class V>
NIMBREL_LANES void project_lanes(const GtoRadialBasis* const* bases, std::size_t channels,
                                 std::size_t radial, const double* raw, double* out) {
    constexpr std::size_t W = lanes_of<V>;
    if (radial < W) {
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t m = 0; m < radial; ++m) {
                double s0 = 0.0;
                for (std::size_t n = 0; n < radial; ++n) s0 += raw[c * radial + n] * bases[c]->rows[n][m];
                out[c * radial + m] = s0;
            }
        return;
    }
    std::size_t c = 0;
    for (; c + 2 <= channels; c += 2)
        project_channels<V, 2>(bases + c, raw + c * radial, out + c * radial, radial);
    if (c < channels) project_channels<V, 1>(bases + c, raw + c * radial, out + c * radial, radial);
}

void asymptotic_two(const AsymptoticLanes& a) { asymptotic_lanes<v2d>(a); }
__attribute__((target("avx2"))) void asymptotic_four(const AsymptoticLanes& a) { asymptotic_lanes<v4d>(a); }
void series_two(const double* a, const double* b, const double* z, double* sums, std::size_t count) {
    series_lanes<v2d>(a, b, z, sums, count);
}
__attribute__((target("avx2"))) void series_four(const double* a, const double* b, const double* z,
                                                 double* sums, std::size_t count) {
    series_lanes<v4d>(a, b, z, sums, count);
}
void project_two(const GtoRadialBasis* const* bases, std::size_t channels, std::size_t radial,
                 const double* raw, double* out) {
    project_lanes<v2d>(bases, channels, radial, raw, out);
}
__attribute__((target("avx2"))) void project_four(const GtoRadialBasis* const* bases, std::size_t channels,
                                                  std::size_t radial, const double* raw, double* out) {
    project_lanes<v4d>(bases, channels, radial, raw, out);
}

#undef NIMBREL_LANES

// The integrals of `channels` bases of equal count and radius (so equal
// widths) at each of `pairs` distances, into out[(p * channels + c) * count + n].
// Every (pair, channel, function) is a lane with exactly the operations of
// the plain evaluation; the power series of all pairs run side by side, so
// that their vectors stay full and their divisions overlap. What does not
// depend on l (d_n, z_n and their logarithms) is formed once for all
// channels, with the same values.
void radial_integral_pairs(const GtoRadialBasis* const* bases, std::size_t channels, const double* r,
                           std::size_t pairs, double s, double* out, IntegralLanes& lanes,
                           simd::VectorWidth width) {
    const bool four = width == simd::VectorWidth::four;
    const GtoRadialBasis& first = *bases[0];
    const std::int32_t count = first.count;
    if (count <= 0 || pairs == 0) return;
    const std::size_t radial = static_cast<std::size_t>(count);
    const std::size_t lanes_per_pair = channels * radial;
    refresh_density_factors(lanes, first, s);
    // A width so small that (pi / s^2)^(3/4) or (a r)^2 / d_n overflows
    // leaves no finite value in any channel (the series and exponentials
    // would turn the infinity into NaN): refused before they run.
    if (!std::isfinite(lanes.pref)) overflow();
    const double a = lanes.a;
    const double* d = lanes.d.data();
    const double* log_d = lanes.log_d.data();
    double* z_all = sized(lanes.z, pairs * radial);
    unsigned char* branch_all = sized(lanes.asymptotic, pairs * radial);
    std::size_t* asymptotic_of = sized(lanes.pair_asymptotic, pairs);
    std::size_t listed = 0;
    for (std::size_t q = 0; q < pairs; ++q) {
        const double ar = a * r[q];
        double* z = z_all + q * radial;
        unsigned char* branch = branch_all + q * radial;
        std::size_t asymptotic = 0;
        for (std::size_t n = 0; n < radial; ++n) {
            z[n] = (ar * ar) / d[n];
            if (!std::isfinite(z[n])) overflow();
            branch[n] = z[n] > 30.0;
            asymptotic += branch[n];
        }
        asymptotic_of[q] = asymptotic;
        listed += channels * (radial - asymptotic);
    }
    double* raw_all = sized(lanes.raw, pairs * lanes_per_pair);
    if (listed > 0) {
        double* series_a = sized(lanes.series_a, listed);
        double* series_b = sized(lanes.series_b, listed);
        double* series_z = sized(lanes.series_z, listed);
        double* series_sum = sized(lanes.series_sum, listed);
        // Function-major within a pair, so that neighbouring lanes share z
        // and run about as long. At z = 0 (the centre's own density) the
        // series stops after its first term, t_1 = 0 * (k + a - 1) / (k (k +
        // b - 1)) with b >= 3/2, at the sum 1 exactly: such lanes do not run.
        std::size_t running = 0;
        for (std::size_t q = 0; q < pairs; ++q) {
            if (asymptotic_of[q] == radial) continue;
            const double* z = z_all + q * radial;
            const unsigned char* branch = branch_all + q * radial;
            for (std::size_t n = 0; n < radial; ++n) {
                if (branch[n] || z[n] == 0.0) continue;
                for (std::size_t c = 0; c < channels; ++c) {
                    series_a[running] = bases[c]->h[n];
                    series_b[running] = bases[c]->beta;
                    series_z[running] = z[n];
                    ++running;
                }
            }
        }
        if (running > 0) {
            if (four)
                series_four(series_a, series_b, series_z, series_sum, running);
            else
                series_two(series_a, series_b, series_z, series_sum, running);
        }
        const double pref = lanes.pref;
        bool same_channels = lanes.decay_l.size() == channels && lanes.decay.size() == lanes_per_pair;
        for (std::size_t c = 0; same_channels && c < channels; ++c)
            same_channels = lanes.decay_l[c] == bases[c]->l;
        if (!same_channels) {
            lanes.decay_l.clear();
            for (std::size_t c = 0; c < channels; ++c) lanes.decay_l.push_back(bases[c]->l);
            lanes.decay.assign(lanes_per_pair, 0.0);
            lanes.decay_known.assign(lanes_per_pair, 0);
        }
        double* decay = lanes.decay.data();
        unsigned char* decay_known = lanes.decay_known.data();
        // exp(-a r^2) (pi / s^2)^(3/4) and (a r)^l of each pair with series
        // lanes.
        double* scale = sized(lanes.pair_scale, pairs);
        double* power = sized(lanes.power, pairs * channels);
        for (std::size_t q = 0; q < pairs; ++q) {
            if (asymptotic_of[q] == radial) continue;
            const double ar = a * r[q];
            scale[q] = std::exp(ar * (-r[q])) * pref;
            for (std::size_t c = 0; c < channels; ++c) power[q * channels + c] = std::pow(ar, bases[c]->l);
        }
        // The lanes again in the order they were listed: the sums come in
        // that order, and a lane at z = 0 has the sum 1.
        std::size_t j = 0;
        for (std::size_t q = 0; q < pairs; ++q) {
            if (asymptotic_of[q] == radial) continue;
            const double* z = z_all + q * radial;
            const unsigned char* branch = branch_all + q * radial;
            double* raw = raw_all + q * lanes_per_pair;
            const double* pair_power = power + q * channels;
            const double pair_scale = scale[q];
            for (std::size_t n = 0; n < radial; ++n) {
                if (branch[n]) continue;
                const bool unit = z[n] == 0.0;
                for (std::size_t c = 0; c < channels; ++c) {
                    const std::size_t lane = c * radial + n;
                    const GtoRadialBasis& basis = *bases[c];
                    if (!decay_known[lane]) {
                        decay[lane] = std::pow(d[n], -basis.h[n]);
                        decay_known[lane] = 1;
                    }
                    const double sum = unit ? 1.0 : series_sum[j++];
                    raw[lane] = decay[lane] * (sum * basis.gamma_ratio[n]) * (pair_power[c] * pair_scale);
                }
            }
        }
    }
    for (std::size_t q = 0; q < pairs; ++q) {
        const std::size_t asymptotic = asymptotic_of[q];
        double* raw = raw_all + q * lanes_per_pair;
        if (asymptotic > 0) {
            // Gamma(h)/Gamma(beta) 1F1(h; beta; z) by its large-z expansion. A
            // lane stops after its last term that can be non-zero: the terms up
            // to it are finite (z > 30 and orders up to 170 keep them below
            // 1e60), so the first zero factor gives an exact (signed) zero and
            // every later term stays one; adding a zero leaves the sum's bits as
            // they are, because the sum starts at 1 and so is never -0.
            const double ar = a * r[q];
            const double* z = z_all + q * radial;
            const unsigned char* branch = branch_all + q * radial;
            const double log_ar = std::log(ar);
            double* log_z = sized(lanes.log_z, radial);
            for (std::size_t n = 0; n < radial; ++n)
                if (branch[n]) log_z[n] = std::log(z[n]);
            if (lanes.plans.size() < radial + 1) lanes.plans.resize(radial + 1);
            AsymptoticPlan& plan = lanes.plans[asymptotic];
            if (!plan_matches(plan, bases, channels, radial, branch))
                build_plan(plan, bases, channels, radial, branch);
            const std::size_t used = plan.used;
            const std::size_t padded = plan.padded;
            const std::int32_t* n_of = plan.n_of.data();
            double* lane_z = sized(lanes.lane_z, padded);
            for (std::size_t i = 0; i < used; ++i) lane_z[i] = z[n_of[i]];
            // A spare lane has finite factors; its values are never read.
            for (std::size_t i = used; i < padded; ++i) lane_z[i] = 31.0;
            double* log_prefactor = sized(lanes.log_prefactor, channels);
            for (std::size_t c = 0; c < channels; ++c)
                log_prefactor[c] = (-a * r[q] * r[q] + lanes.log_pref) + log_ar * bases[c]->l;
            const AsymptoticLanes work = {plan.h.data(),
                                          plan.beta_minus_h.data(),
                                          lane_z,
                                          sized(lanes.sum, padded),
                                          plan.lane_terms.data(),
                                          used,
                                          padded,
                                          raw,
                                          plan.lane_of.data(),
                                          plan.c_of.data(),
                                          n_of,
                                          log_prefactor,
                                          log_d,
                                          z,
                                          log_z,
                                          plan.h_minus_beta.data()};
            if (four)
                asymptotic_four(work);
            else
                asymptotic_two(work);
        }
        if (four)
            project_four(bases, channels, radial, raw, out + q * lanes_per_pair);
        else
            project_two(bases, channels, radial, raw, out + q * lanes_per_pair);
    }
}

}  // namespace

void gto_radial_integral(const GtoRadialBasis& basis, std::vector<double>& out, std::vector<double>& raw,
                         double r, double s) {
    out.assign(basis.count, 0.0);
    raw.assign(basis.count, 0.0);
    if (basis.count <= 0) return;
    IntegralLanes& lanes = integral_lanes();
    const GtoRadialBasis* one = &basis;
    radial_integral_pairs(&one, 1, &r, 1, s, out.data(), lanes, simd::widest_vectors());
    std::copy(lanes.raw.begin(), lanes.raw.begin() + basis.count, raw.begin());
}

void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out, double r,
                          double s) {
    gto_radial_integrals(bases, out, r, s, simd::widest_vectors());
}

void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out, double r,
                          double s, simd::VectorWidth width) {
    gto_radial_integrals(bases, out, &r, 1, s, width);
}

void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out,
                          const double* r, std::size_t pairs, double s, simd::VectorWidth width) {
    const std::size_t count = bases.empty() ? 0 : static_cast<std::size_t>(bases[0].count);
    // Every value is written below.
    out.resize(pairs * bases.size() * count);
    gto_radial_integrals(bases, out.data(), r, pairs, s, width);
}

void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, double* out, const double* r,
                          std::size_t pairs, double s, simd::VectorWidth width) {
    if (bases.empty()) return;
    IntegralLanes& lanes = integral_lanes();
    std::vector<const GtoRadialBasis*>& pointers = lanes.bases;
    pointers.clear();
    for (const GtoRadialBasis& b : bases) pointers.push_back(&b);
    radial_integral_pairs(pointers.data(), pointers.size(), r, pairs, s, out, lanes, width);
}

void check_featomic_values(const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) overflow();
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
    // Every value of y and p is written below.
    y.resize(lm_count);
    const double rho = std::sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]));
    double xh = 0.0;
    double yh = 0.0;
    double cos_theta = 1.0;
    if (!(rho < 1e-6)) {
        xh = v[0] / rho;
        yh = v[1] / rho;
        cos_theta = v[2] / rho;
    }
    p.resize(static_cast<std::size_t>(l_max + 1) * (l_max + 2) / 2);
    auto at = [&p](std::int32_t l, std::int32_t m) -> double& {
        return p[static_cast<std::size_t>(l) * (l + 1) / 2 + m];
    };
    const double sin_theta = std::hypot(xh, yh);
    at(0, 0) = 0.3989422804014327;
    if (l_max >= 1) {
        at(1, 0) = 1.7320508075688772 * cos_theta * at(0, 0);
        at(1, 1) = -1.224744871391589 * sin_theta * at(0, 0);
    }
    const HarmonicFactors& factors = harmonic_factors(l_max);
    for (std::int32_t l = 2; l <= l_max; ++l) {
        const double* lower = factors.lower.data() + static_cast<std::size_t>(l) * (l + 1) / 2;
        const double* upper = factors.upper.data() + static_cast<std::size_t>(l) * (l + 1) / 2;
        for (std::int32_t m = 0; m <= l - 2; ++m)
            at(l, m) = (cos_theta * at(l - 1, m) - lower[m] * at(l - 2, m)) * upper[m];
        at(l, l - 1) = factors.next[l] * cos_theta * at(l - 1, l - 1);
        at(l, l) = -factors.diagonal[l] * sin_theta * at(l - 1, l - 1);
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
