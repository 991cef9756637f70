// Ewald sum matrix of one periodic structure: every atom a point charge Z,
// real-space and reciprocal-space sums plus the self and neutralising
// background terms. The summation orders are fixed; results are compared to
// the last bit.

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/memory.hpp"
#include "functions/matrices/matrix_kernels.hpp"

namespace nimbrel {

namespace {

constexpr const char* kInvalidParameters = "invalid matrix descriptor parameters";

double norm3(const double* v) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

double dot3(const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// A lattice-index bound as an integer, refused beyond `limit` instead of
// letting the conversion overflow.
std::int64_t index_bound(double v, double limit, const char* message) {
    if (!(v >= -limit && v <= limit)) throw std::invalid_argument(message);
    return static_cast<std::int64_t>(v);
}

// Reaches this large mean a sum nobody can wait for.
constexpr double kReachLimit = 2147483647.0;
// Beyond 2^53 a double no longer tells neighbouring lattice indices apart.
constexpr double kIndexLimit = 9007199254740992.0;

struct ReciprocalVector {
    double g[3];
    double weight;
};

// The splitting parameter and both cutoffs, defaults resolved.
struct EwaldSplit {
    double alpha;
    double r_cut;
    double g_cut;
};

EwaldSplit ewald_split(const EwaldParameters& p, std::int64_t n, double volume) {
    EwaldSplit e;
    e.alpha = p.a > 0.0 ? p.a
                        : kSqrtPi * std::pow(static_cast<double>(n) * p.w / (volume * volume),
                                             0.16666666666666666);
    e.r_cut = p.r_cut;
    e.g_cut = p.g_cut;
    if (e.r_cut <= 0.0 && e.g_cut <= 0.0) {
        const double L = std::log(p.accuracy);
        e.g_cut = 2.0 * e.alpha * std::sqrt(-L);
        e.r_cut = std::sqrt(-L) / e.alpha;
    }
    if (e.r_cut <= 0.0 || e.g_cut <= 0.0)
        throw std::invalid_argument("r_cut and g_cut must be provided together");
    return e;
}

// Partners are taken from inside the cell, centres as given.
std::vector<double> wrapped_positions(const CellFrame& cf, const double* r, std::int64_t n) {
    std::vector<double> wrapped(static_cast<std::size_t>(checked_mul(n, 3)));
    for (std::int64_t i = 0; i < n; ++i) {
        const double* ri = r + 3 * i;
        double f[3];
        for (int k = 0; k < 3; ++k) {
            f[k] = (ri[0] * cf.inv[0][k] + ri[1] * cf.inv[1][k]) + ri[2] * cf.inv[2][k];
            f[k] = f[k] - std::floor(f[k]);
        }
        for (int c = 0; c < 3; ++c)
            wrapped[3 * i + c] = (f[0] * cf.a[0][c] + f[1] * cf.a[1][c]) + f[2] * cf.a[2][c];
    }
    return wrapped;
}

// The reciprocal lattice and the index range per axis that reaches every G
// inside g_cut whatever the cell's shape: |i_k| <= |G| |a_k| / 2pi, and for
// orthogonal cells that equals g_cut / |b_k|.
struct ReciprocalBox {
    double b[3][3];
    std::int64_t m[3];
};

ReciprocalBox reciprocal_box(const CellFrame& cf, double g_cut) {
    ReciprocalBox box;
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) box.b[k][c] = kTwoPi * cf.inv[c][k];
        const double by_spacing = std::ceil(g_cut / norm3(box.b[k]));
        const double by_length = std::ceil(g_cut * norm3(cf.a[k]) / kTwoPi);
        box.m[k] = index_bound(std::max(by_spacing, by_length), kReachLimit, kInvalidParameters);
    }
    checked_product(2 * box.m[0] + 3, 2 * box.m[1] + 3, 2 * box.m[2] + 3);
    return box;
}

// At least as many vectors as the enumeration keeps, found without visiting
// the whole index box: along the longest axis the G inside g_cut form one run
// per line, whose ends follow from a quadratic. Each run is widened by one
// index on both sides, far more than rounding can move an end.
//
// A nearly flat cell keeps tens of millions of vectors, and flatter ones more
// than any memory holds. The count stops as soon as it passes what this
// machine's memory can store (std::bad_alloc: growing the list would fail
// only after minutes, or never, where the allocator grants address space it
// cannot back) or, where the memory size is unknown, what a vector can index.
std::int64_t kept_vector_bound(const ReciprocalBox& box, double g_cut, CancelLatch& latch) {
    const double memory = physical_memory_bytes();
    const std::int64_t limit = memory > 0.0
                                   ? static_cast<std::int64_t>(memory / sizeof(ReciprocalVector))
                                   : static_cast<std::int64_t>(std::vector<ReciprocalVector>().max_size());
    int along = 0;
    for (int k = 1; k < 3; ++k)
        if (box.m[k] > box.m[along]) along = k;
    const int p = (along + 1) % 3, q = (along + 2) % 3;
    const double* ba = box.b[along];
    const double bb = dot3(ba, ba);
    const double g2 = g_cut * g_cut;
    const double reach = static_cast<double>(box.m[along] + 1);
    std::int64_t bound = 0;
    for (std::int64_t ip = -(box.m[p] + 1); ip <= box.m[p] + 1; ++ip) {
        if (latch.poll()) throw CancelledError();
        for (std::int64_t iq = -(box.m[q] + 1); iq <= box.m[q] + 1; ++iq) {
            double P[3];
            for (int c = 0; c < 3; ++c)
                P[c] = static_cast<double>(ip) * box.b[p][c] + static_cast<double>(iq) * box.b[q][c];
            const double pp = dot3(P, P), pb = dot3(P, ba);
            const double slack = 1e-9 * (pp + g2);
            const double room = g2 - std::max(0.0, pp - pb * (pb / bb)) + slack;
            if (!(room >= 0.0)) continue;
            const double centre = -pb / bb, half = std::sqrt(room / bb);
            const double lo = std::max(-reach, std::ceil(centre - half) - 1.0);
            const double hi = std::min(reach, std::floor(centre + half) + 1.0);
            if (hi < lo) continue;
            bound += static_cast<std::int64_t>(hi - lo) + 1;
            if (bound > limit) {
                if (memory > 0.0) throw std::bad_alloc();
                fail(kInvalidParameters);
            }
        }
    }
    return bound;
}

// Fewer vectors than the sphere of radius g_cut keeps: the cells of the
// reciprocal lattice that touch the sphere shrunk by a cell diameter all lie
// inside it, and each holds its own lattice point.
double kept_vector_floor(const ReciprocalBox& box, double g_cut, double volume) {
    const double diameter = (norm3(box.b[0]) + norm3(box.b[1])) + norm3(box.b[2]);
    if (!(g_cut > diameter)) return 0.0;
    const double inner = g_cut - diameter;
    return (kFourPi / 3.0) * (inner * inner * inner) * volume / (kTwoPi * kTwoPi * kTwoPi);
}

std::vector<ReciprocalVector> reciprocal_vectors(const CellFrame& cf, double g_cut, double alpha,
                                                 CancelLatch& latch) {
    const ReciprocalBox box = reciprocal_box(cf, g_cut);
    // So many that no machine could hold them: the parameters are at fault.
    if (kept_vector_floor(box, g_cut, cf.volume) >
        static_cast<double>(std::vector<ReciprocalVector>().max_size()))
        fail(kInvalidParameters);
    std::vector<ReciprocalVector> kept;
    kept.reserve(static_cast<std::size_t>(kept_vector_bound(box, g_cut, latch)));
    const std::int64_t* m = box.m;
    const double g_cut2 = g_cut * g_cut;
    const double four_alpha2 = (4.0 * alpha) * alpha;
    for (std::int64_t i0 = -(m[0] + 1); i0 <= m[0] + 1; ++i0)
        for (std::int64_t i1 = -(m[1] + 1); i1 <= m[1] + 1; ++i1) {
            if (latch.poll()) throw CancelledError();
            for (std::int64_t i2 = -(m[2] + 1); i2 <= m[2] + 1; ++i2) {
                ReciprocalVector v;
                const double t0 = static_cast<double>(i0), t1 = static_cast<double>(i1),
                             t2 = static_cast<double>(i2);
                for (int c = 0; c < 3; ++c)
                    v.g[c] = (t0 * box.b[0][c] + t1 * box.b[1][c]) + t2 * box.b[2][c];
                const double g2 = (v.g[0] * v.g[0] + v.g[1] * v.g[1]) + v.g[2] * v.g[2];
                if (g2 > 1e-24 && g2 <= g_cut2) {
                    v.weight = std::exp(-g2 / four_alpha2) / g2;
                    kept.push_back(v);
                }
            }
        }
    return kept;
}

// Column j of the real-space matrix: the translation list of centre j, then
// every partner summed over it.
std::vector<double> real_space_sum(const CellFrame& cf, const double* r, const std::vector<double>& wrapped,
                                   const std::vector<double>& z, std::int64_t n, double alpha, double r_cut,
                                   CancelLatch& latch) {
    std::vector<double> real(static_cast<std::size_t>(n * n), 0.0);
    const double r_cut2 = r_cut * r_cut;
    std::vector<double> translations;
    for (std::int64_t j = 0; j < n; ++j) {
        if (latch.poll()) throw CancelledError();
        const double* rj = r + 3 * j;
        std::int64_t lo[3], hi[3];
        bool empty = false;
        for (int k = 0; k < 3; ++k) {
            const double f = (rj[0] * cf.inv[0][k] + rj[1] * cf.inv[1][k]) + rj[2] * cf.inv[2][k];
            const double col[3] = {cf.inv[0][k], cf.inv[1][k], cf.inv[2][k]};
            const double reach = r_cut * norm3(col) + 0.01;
            if (!(reach <= kReachLimit)) fail(kInvalidParameters);
            const char* message = "positions are too far from the cell for the Ewald sum";
            lo[k] = index_bound(std::floor(f - reach), kIndexLimit, message);
            hi[k] = index_bound(std::ceil(f + reach), kIndexLimit, message) - 1;
            if (hi[k] < lo[k]) empty = true;
        }
        if (empty) continue;
        const std::int64_t count = checked_product(hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1,
                                                   3);
        translations.clear();
        translations.reserve(static_cast<std::size_t>(count));
        // A small alpha reaches over tens of millions of translations: the
        // latch is read per layer of them, and between stretches of the sum.
        for (std::int64_t t0 = lo[0]; t0 <= hi[0]; ++t0) {
            if (latch.poll()) throw CancelledError();
            for (std::int64_t t1 = lo[1]; t1 <= hi[1]; ++t1)
                for (std::int64_t t2 = lo[2]; t2 <= hi[2]; ++t2) {
                    const double u0 = static_cast<double>(t0), u1 = static_cast<double>(t1),
                                 u2 = static_cast<double>(t2);
                    for (int c = 0; c < 3; ++c)
                        translations.push_back((u0 * cf.a[0][c] + u1 * cf.a[1][c]) + u2 * cf.a[2][c]);
                }
        }
        const std::size_t n_t = translations.size();
        for (std::int64_t i = 0; i < n; ++i) {
            if (latch.poll()) throw CancelledError();
            const double delta[3] = {wrapped[3 * i] - rj[0], wrapped[3 * i + 1] - rj[1],
                                     wrapped[3 * i + 2] - rj[2]};
            double sum = 0.0;
            constexpr std::size_t kStretch = std::size_t{3} << 18;  // whole translations
            for (std::size_t first = 0; first < n_t;) {
                if (first > 0 && latch.poll()) throw CancelledError();
                const std::size_t last = n_t - first > kStretch ? first + kStretch : n_t;
                for (std::size_t t = first; t < last; t += 3) {
                    const double x = translations[t] + delta[0];
                    const double y = translations[t + 1] + delta[1];
                    const double w = translations[t + 2] + delta[2];
                    const double d2 = (x * x + y * y) + w * w;
                    if (d2 > 1e-16 && d2 <= r_cut2) {
                        const double d = std::sqrt(d2);
                        sum += std::erfc(alpha * d) / d;
                    }
                }
                first = last;
            }
            real[i * n + j] = (sum * z[i]) * z[j];
        }
    }
    return real;
}

// The sine and cosine of each phase once per atom and G.
std::vector<double> reciprocal_space_sum(const std::vector<ReciprocalVector>& kept, const double* r,
                                         std::int64_t n, CancelLatch& latch) {
    std::vector<double> recip(static_cast<std::size_t>(n * n), 0.0);
    std::vector<double> sn(static_cast<std::size_t>(n)), cs(sn.size()), spc(sn.size()), smc(sn.size());
    for (const ReciprocalVector& v : kept) {
        if (latch.poll()) throw CancelledError();
        for (std::int64_t i = 0; i < n; ++i) {
            const double* ri = r + 3 * i;
            const double theta = (v.g[0] * ri[0] + v.g[1] * ri[1]) + v.g[2] * ri[2];
            sn[i] = std::sin(theta);
            cs[i] = std::cos(theta);
            spc[i] = sn[i] + cs[i];
            smc[i] = sn[i] - cs[i];
        }
        for (std::int64_t k = 0; k < n; ++k) {
            double* qk = recip.data() + k * n;
            const double ck = cs[k], sk = sn[k];
            for (std::int64_t l = 0; l < n; ++l)
                qk[l] = ((spc[l] * ck + smc[l] * sk) * v.weight) * kSqrtHalf + qk[l];
        }
    }
    return recip;
}

// The two sums with the self and background terms.
StructureMatrix assemble(const std::vector<double>& recip, const std::vector<double>& real,
                         const std::vector<double>& z, std::int64_t n, double volume, double alpha) {
    StructureMatrix out(static_cast<std::size_t>(n * n));
    const double recip_factor = (kFourPi / volume) * kSqrt2;
    const double background = kPi / (2.0 * volume * alpha * alpha);
    const double self_factor = -alpha / kSqrtPi;
    for (std::int64_t k = 0; k < n; ++k) {
        const double zk = z[k];
        const double self_k = (self_factor * zk) * zk;
        const double pair_bg = (-background * 2.0) * zk;
        const double diag_bg = zk * background;
        for (std::int64_t l = 0; l < n; ++l) {
            const double rec = ((recip[k * n + l] * recip_factor) * zk) * z[l];
            if (k != l) {
                out[k * n + l] = pair_bg * z[l] + (rec + real[k * n + l]);
            } else {
                out[k * n + k] = (pair_bg * zk + (0.5 * (rec + real[k * n + k]) + self_k)) + zk * diag_bg;
            }
        }
    }
    // Extreme but finite parameters (a vanishing splitting parameter) can
    // still cancel infinities in the background terms.
    for (double v : out)
        if (std::isnan(v)) fail(kInvalidParameters);
    return out;
}

}  // namespace

StructureMatrix compute_ewald_matrix(const StructureBatch& b, std::int64_t s, const EwaldParameters& p,
                                     CancelLatch& latch) {
    const CellFrame cf = cell_frame(b.cells + 9 * s);
    const std::int64_t n = structure_size(b, s);
    const EwaldSplit e = ewald_split(p, n, cf.volume);
    if (n == 0) return {};
    // NaN or infinite values (a negative w, an accuracy outside (0, 1), an
    // infinite cutoff) would reach integer bounds and endless loops.
    if (!(std::isfinite(e.alpha) && e.alpha > 0.0 && std::isfinite(e.r_cut) && std::isfinite(e.g_cut)))
        fail(kInvalidParameters);

    const std::int32_t* z_in = b.numbers + b.offsets[s];
    const double* r = b.positions + 3 * b.offsets[s];
    checked_mul(n, n);
    std::vector<double> z(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) z[i] = static_cast<double>(z_in[i]);
    const std::vector<double> wrapped = wrapped_positions(cf, r, n);

    const std::vector<ReciprocalVector> kept = reciprocal_vectors(cf, e.g_cut, e.alpha, latch);
    const std::vector<double> real = real_space_sum(cf, r, wrapped, z, n, e.alpha, e.r_cut, latch);
    const std::vector<double> recip = reciprocal_space_sum(kept, r, n, latch);
    return assemble(recip, real, z, n, cf.volume, e.alpha);
}

}  // namespace nimbrel
