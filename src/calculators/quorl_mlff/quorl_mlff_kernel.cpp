#include "calculators/quorl_mlff/quorl_mlff_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/constants.hpp"
#include "core/scratch_growth.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {

// Values past the last radial row that a padded run of pair terms may read.
constexpr std::size_t kRunPadding = 8;

double sum_of_squares(const double* v, std::int64_t n) {
    double t = 0.0;
    for (std::int64_t k = 0; k < n; ++k) t += v[k] * v[k];
    return t;
}

// Rows whose squares sum to no more than 1e-20 are left as they are, so an
// empty or all-zero block never becomes 0 x (1/0).
void scale_to_unit_length(double* v, std::int64_t n) {
    const double t = sum_of_squares(v, n);
    if (!(t > 1e-20)) return;
    const double inverse = 1.0 / std::sqrt(t);
    for (std::int64_t k = 0; k < n; ++k) v[k] *= inverse;
}

void scale(double* v, std::int64_t n, double factor) {
    for (std::int64_t k = 0; k < n; ++k) v[k] *= factor;
}

using simd::load2;
using simd::store2;
using simd::v2d;

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Legendre values of degree l for every neighbour pair, from those of the
// two degrees below, which the scratch already holds for l >= 2.
void advance_legendre(QUORLMlffScratch& s, std::size_t l, std::size_t pairs) {
    std::swap(s.legendre[2], s.legendre[1]);
    std::swap(s.legendre[1], s.legendre[0]);
    double* p = s.legendre[0].data();
    const double* p1 = s.legendre[1].data();
    const double* p2 = s.legendre[2].data();
    const double* x = s.cosines.data();
    if (l == 0) {
        for (std::size_t q = 0; q < pairs; ++q) p[q] = 1.0;
    } else if (l == 1) {
        for (std::size_t q = 0; q < pairs; ++q) p[q] = x[q];
    } else if (l == 2) {
        for (std::size_t q = 0; q < pairs; ++q) p[q] = (3.0 * (x[q] * x[q]) - 1.0) / 2.0;
    } else {
        const double k = static_cast<double>(l - 1);
        const double a = 2.0 * k + 1.0, b = k + 1.0;
        for (std::size_t q = 0; q < pairs; ++q) p[q] = (a * x[q] * p1[q] - k * p2[q]) / b;
    }
}

// One run of `lanes` accumulators (2, 4 or 8) through the neighbours of
// `ks`; see add_pair_terms. The lanes are spelled out so that they stay in
// registers.
template <int lanes>
void add_pair_run(double* acc, v2d vga, v2d vw, const double* p, const double* g, std::int64_t c,
                  const std::size_t* ks, std::size_t count, std::size_t skip) {
    v2d s0 = load2(acc), s1 = {0.0, 0.0}, s2 = s1, s3 = s1;
    if (lanes > 2) s1 = load2(acc + 2);
    if (lanes > 4) {
        s2 = load2(acc + 4);
        s3 = load2(acc + 6);
    }
    for (std::size_t q = 0; q < count; ++q) {
        const std::size_t k = ks[q];
        if (k == skip) continue;
        const double* x = g + static_cast<std::int64_t>(k) * c;
        const v2d vp = {p[k], p[k]};
        s0 = s0 + ((vga * load2(x)) * vw) * vp;
        if (lanes > 2) s1 = s1 + ((vga * load2(x + 2)) * vw) * vp;
        if (lanes > 4) {
            s2 = s2 + ((vga * load2(x + 4)) * vw) * vp;
            s3 = s3 + ((vga * load2(x + 6)) * vw) * vp;
        }
    }
    store2(acc, s0);
    if (lanes > 2) store2(acc + 2, s1);
    if (lanes > 4) {
        store2(acc + 4, s2);
        store2(acc + 6, s3);
    }
}

// acc[v] += ((ga * g[k c + v]) * weight) * p[k] for v < width, over the
// neighbours k of `ks` in order except `skip`. Each lane does the scalar
// operations in the scalar order. Runs are padded to an even number of
// lanes through a local copy, so `g` must have a few readable values past
// its last row; the padding lanes are dropped.
void add_pair_terms(double* acc, double ga, double weight, const double* p, const double* g, std::int64_t c,
                    std::int64_t width, const std::size_t* ks, std::size_t count, std::size_t skip) {
    const v2d vga = {ga, ga}, vw = {weight, weight};
    for (std::int64_t v = 0; v < width; v += 8) {
        const std::int64_t run = std::min<std::int64_t>(8, width - v);
        double local[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::copy(acc + v, acc + v + run, local);
        if (run > 4)
            add_pair_run<8>(local, vga, vw, p, g + v, c, ks, count, skip);
        else if (run > 2)
            add_pair_run<4>(local, vga, vw, p, g + v, c, ks, count, skip);
        else
            add_pair_run<2>(local, vga, vw, p, g + v, c, ks, count, skip);
        std::copy(local, local + run, acc + v);
    }
}

}  // namespace

double quorl_mlff_cutoff(std::int32_t kind, double r, double r_c) {
    if (r > r_c) return 0.0;
    switch (static_cast<QUORLMlffCutoffFunction>(kind)) {
        case QUORLMlffCutoffFunction::Cosine: return (std::cos(kPi * r / r_c) + 1.0) / 2.0;
        case QUORLMlffCutoffFunction::Cubic: {
            const double x = 4.0 * r / r_c - 3.0;
            if (x < -1.0) return 1.0;
            if (x >= 1.0) return 0.0;
            return (x * x * x - 3.0 * x + 2.0) / 4.0;
        }
        case QUORLMlffCutoffFunction::PolySwitch:
        case QUORLMlffCutoffFunction::PolySwitchDamped: {
            const double r_on = r_c > 0.5 ? r_c - 0.5 : r_c / 2.0;
            if (r > r_on) {
                const double rc2 = r_c * r_c, r2 = r * r, on2 = r_on * r_on;
                const double outer = rc2 - r2, span = rc2 - on2;
                double v = (2.0 * r2 + rc2 - 3.0 * on2) * (outer * outer) / (span * span * span);
                if (kind == 3) v /= 1.0 + std::pow(r / 2.0, 7.0);
                return v;
            }
            if (kind == 3) return 1.0 / (1.0 + std::pow(r / 2.0, 7.0));
            return 1.0;
        }
    }
    return 0.0;  // kinds are checked at construction
}

void quorl_mlff_compute_atom(const QUORLMlffKernelInput& in, std::int64_t atom, double* row,
                             QUORLMlffScratch& s) {
    const QUORLMlffOptions& o = *in.options;
    const QUORLMlffRadialBasis& basis = *in.basis;
    const NeighborList& list = *in.list;
    const auto stop_every = [&](std::size_t step) {
        return in.latch && in.latch->poll_every(static_cast<std::int64_t>(step));
    };
    // For loops whose every step walks all neighbours again.
    const auto stop = [&] { return in.latch && in.latch->poll(); };

    // Selected neighbours: every pair but those at the centre's own position.
    const std::int64_t first = list.row_offsets[atom], last = list.row_offsets[atom + 1];
    const std::size_t most = static_cast<std::size_t>(last - first);
    grow(s.dx, most);
    grow(s.dy, most);
    grow(s.dz, most);
    grow(s.r, most);
    grow(s.species, most);
    std::size_t n = 0;
    for (std::int64_t p = first; p < last; ++p) {
        if (stop_every(static_cast<std::size_t>(p - first))) return;
        const double d2 = list.squared_distances[p];
        if (!(d2 > 1e-24)) continue;
        s.dx[n] = list.displacements[3 * p];
        s.dy[n] = list.displacements[3 * p + 1];
        s.dz[n] = list.displacements[3 * p + 2];
        s.r[n] = std::sqrt(d2);
        s.species[n] = in.atom_species[list.neighbors[p]];
        ++n;
    }
    if (n == 0) return;

    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    s.by_species.resize(static_cast<std::size_t>(S));
    for (std::vector<std::size_t>& ks : s.by_species) ks.clear();
    for (std::size_t j = 0; j < n; ++j) s.by_species[static_cast<std::size_t>(s.species[j])].push_back(j);
    // Degrees evaluated: 0 ... l_max, or only 0 without the angular blocks.
    const std::size_t degrees = o.include_angular ? static_cast<std::size_t>(o.l_max) + 1 : 1;

    // g_ln(r_j), degree by degree, neighbour by neighbour.
    std::vector<std::size_t>& radial_at = s.radial_at;
    radial_at.assign(degrees + 1, 0);
    for (std::size_t l = 0; l < degrees; ++l)
        radial_at[l + 1] = radial_at[l] + n * static_cast<std::size_t>(basis.counts[l]);
    grow(s.radial, radial_at[degrees] + kRunPadding);
    for (std::size_t j = 0; j < n; ++j) {
        if (stop_every(j)) return;
        const double fc = quorl_mlff_cutoff(o.cutoff_function, s.r[j], o.r_cut);
        for (std::size_t l = 0; l < degrees; ++l) {
            const std::size_t c = static_cast<std::size_t>(basis.counts[l]);
            const double* z = basis.zeros[l].data();
            const double* norm = basis.norms[l].data();
            double* g = s.radial.data() + radial_at[l] + j * c;
            for (std::size_t k = 0; k < c; ++k)
                g[k] = quorl_mlff_spherical_bessel(static_cast<std::int32_t>(l), z[k] * s.r[j] / o.r_cut) *
                       fc / norm[k];
        }
    }

    const std::int64_t c0 = basis.counts[0];
    const std::int64_t radial_width = o.include_radial ? S * c0 : 0;
    if (o.include_radial) {
        for (std::size_t j = 0; j < n; ++j) {
            const double* g = s.radial.data() + j * static_cast<std::size_t>(c0);
            double* b = row + s.species[j] * c0;
            for (std::int64_t k = 0; k < c0; ++k) b[k] += g[k] / kTwoSqrtPi;
        }
        if (o.normalize_radial) scale_to_unit_length(row, radial_width);
    }

    double* angular = row + radial_width;
    std::int64_t angular_width = 0;
    if (o.include_angular) {
        const std::size_t pairs = n * n;
        if (!grow_scratch(s.cosines, pairs, stop)) return;
        for (std::vector<double>& p : s.legendre)
            if (!grow_scratch(p, pairs, stop)) return;
        for (std::size_t j = 0; j < n; ++j) {
            if (stop()) return;
            for (std::size_t k = 0; k < n; ++k) {
                double c = (s.dx[j] * s.dx[k] + s.dy[j] * s.dy[k] + s.dz[j] * s.dz[k]) / (s.r[j] * s.r[k]);
                if (c < -1.0) c = -1.0;
                if (c > 1.0) c = 1.0;
                s.cosines[j * n + k] = c;
            }
        }

        double* block = angular;
        for (std::size_t l = 0; l < degrees; ++l) {
            if (stop()) return;
            advance_legendre(s, l, pairs);
            const double* legendre = s.legendre[0].data();
            const std::int64_t c = basis.counts[l];
            const std::int64_t u = S * c;
            const double two_l_one = static_cast<double>(2 * l + 1);
            const double weight = two_l_one / kFourPi;
            const double* g = s.radial.data() + radial_at[l];
            // A term pairs channel a of neighbour j with channel b of
            // neighbour k; it is zero unless a belongs to j's species and b
            // to k's, so only those terms are added. Each channel pair still
            // receives its terms in the (j, k) order of the full double sum,
            // which leaves every sum's rounding as it is.
            for (std::size_t j = 0; j < n; ++j) {
                if (stop()) return;
                const std::int64_t sj = s.species[j];
                const double* gj = g + j * static_cast<std::size_t>(c);
                const double* pj = legendre + j * n;
                for (std::int64_t na = 0; na < c; ++na) {
                    const std::int64_t a = sj * c + na;
                    double* row_a = block + (a * u - a * (a - 1) / 2) - a;  // row_a[b], b >= a
                    // Channels of a species below j's lie below a: no pairs.
                    for (std::int64_t sk = sj; sk < S; ++sk) {
                        const std::int64_t nb0 = sk == sj ? na : 0;
                        const std::vector<std::size_t>& ks = s.by_species[static_cast<std::size_t>(sk)];
                        add_pair_terms(row_a + sk * c + nb0, gj[na], weight, pj, g + nb0, c, c - nb0,
                                       ks.data(), ks.size(), o.exclude_self_interaction ? j : n);
                    }
                }
            }
            const std::int64_t count = u * (u + 1) / 2;
            const double outer = std::sqrt(8.0 * kPi * kPi / two_l_one);
            scale(block, count, outer);
            block += count;
            angular_width += count;
        }
        if (o.normalize_angular) scale_to_unit_length(angular, angular_width);
    }

    if (o.super_vector) {
        if (o.include_radial) scale(row, radial_width, std::sqrt(o.radial_weight));
        if (o.include_angular) scale(angular, angular_width, std::sqrt(o.angular_weight));
        scale_to_unit_length(row, radial_width + angular_width);
    }
}

}  // namespace nimbrel
