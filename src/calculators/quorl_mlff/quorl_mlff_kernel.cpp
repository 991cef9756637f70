#include "calculators/quorl_mlff/quorl_mlff_kernel.hpp"

#include <cmath>
#include <utility>

#include "core/constants.hpp"

namespace nimbrel {

namespace {

// One unit in the last place above the double nearest 2 sqrt(pi); the
// radial block has always been scaled by this literal.
constexpr double kRadialScale = 3.544907701811032;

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

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Legendre values of degree l for every neighbour pair, from those of the
// two degrees below, which the scratch already holds for l >= 2.
void advance_legendre(QUORLMlffScratch& s, std::int32_t l, std::size_t pairs) {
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

}  // namespace

double quorl_mlff_cutoff(std::int32_t kind, double r, double r_c) {
    if (r > r_c) return 0.0;
    switch (static_cast<QUORLMlffCutoffFunction>(kind)) {
        case QUORLMlffCutoffFunction::Cosine:
            return (std::cos(kPi * r / r_c) + 1.0) / 2.0;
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
    const std::int32_t top = o.include_angular ? o.l_max : 0;

    // g_ln(r_j), degree by degree, neighbour by neighbour.
    std::vector<std::size_t>& radial_at = s.radial_at;
    radial_at.assign(static_cast<std::size_t>(top) + 2, 0);
    for (std::int32_t l = 0; l <= top; ++l)
        radial_at[l + 1] = radial_at[l] + n * static_cast<std::size_t>(basis.counts[l]);
    grow(s.radial, radial_at[top + 1]);
    for (std::size_t j = 0; j < n; ++j) {
        const double fc = quorl_mlff_cutoff(o.cutoff_function, s.r[j], o.r_cut);
        for (std::int32_t l = 0; l <= top; ++l) {
            const std::size_t c = static_cast<std::size_t>(basis.counts[l]);
            const double* z = basis.zeros[l].data();
            const double* norm = basis.norms[l].data();
            double* g = s.radial.data() + radial_at[l] + j * c;
            for (std::size_t k = 0; k < c; ++k)
                g[k] = quorl_mlff_spherical_bessel(l, z[k] * s.r[j] / o.r_cut) * fc / norm[k];
        }
    }

    const std::int64_t c0 = basis.counts[0];
    const std::int64_t radial_width = o.include_radial ? S * c0 : 0;
    if (o.include_radial) {
        for (std::size_t j = 0; j < n; ++j) {
            const double* g = s.radial.data() + j * static_cast<std::size_t>(c0);
            double* b = row + s.species[j] * c0;
            for (std::int64_t k = 0; k < c0; ++k) b[k] += g[k] / kRadialScale;
        }
        if (o.normalize_radial) scale_to_unit_length(row, radial_width);
    }

    double* angular = row + radial_width;
    std::int64_t angular_width = 0;
    if (o.include_angular) {
        const std::size_t pairs = n * n;
        grow(s.cosines, pairs);
        for (std::vector<double>& p : s.legendre) grow(p, pairs);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) {
                double c = (s.dx[j] * s.dx[k] + s.dy[j] * s.dy[k] + s.dz[j] * s.dz[k]) / (s.r[j] * s.r[k]);
                if (c < -1.0) c = -1.0;
                if (c > 1.0) c = 1.0;
                s.cosines[j * n + k] = c;
            }

        double* block = angular;
        for (std::int32_t l = 0; l <= o.l_max; ++l) {
            advance_legendre(s, l, pairs);
            const double* legendre = s.legendre[0].data();
            const std::int64_t c = basis.counts[l];
            const std::int64_t u = S * c;
            const double weight = static_cast<double>(2 * static_cast<std::int64_t>(l) + 1) / (4.0 * kPi);
            const double* g = s.radial.data() + radial_at[l];
            // A term pairs channel a of neighbour j with channel b of
            // neighbour k; it is zero unless a belongs to j's species and b
            // to k's, so only those terms are added, in the (j, k) order of
            // the full double sum, which leaves every sum's rounding as it is.
            for (std::size_t j = 0; j < n; ++j) {
                const std::int64_t sj = s.species[j];
                const double* gj = g + j * static_cast<std::size_t>(c);
                for (std::size_t k = 0; k < n; ++k) {
                    if (k == j && o.exclude_self_interaction) continue;
                    const std::int64_t sk = s.species[k];
                    if (sk < sj) continue;  // every channel of j then lies above every channel of k
                    const double pl = legendre[j * n + k];
                    const double* gk = g + k * static_cast<std::size_t>(c);
                    for (std::int64_t na = 0; na < c; ++na) {
                        const std::int64_t a = sj * c + na;
                        const std::int64_t nb0 = sk == sj ? na : 0;
                        const std::int64_t b0 = sk * c + nb0;
                        double* acc = block + (a * u - a * (a - 1) / 2) + (b0 - a) - nb0;
                        const double ga = gj[na];
                        for (std::int64_t nb = nb0; nb < c; ++nb) acc[nb] += ga * gk[nb] * weight * pl;
                    }
                }
            }
            const std::int64_t count = u * (u + 1) / 2;
            const double outer = std::sqrt(8.0 * kPi * kPi / static_cast<double>(2 * static_cast<std::int64_t>(l) + 1));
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
