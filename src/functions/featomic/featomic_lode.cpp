#include "functions/featomic/featomic_lode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "functions/featomic/featomic_basis.hpp"
#include "functions/featomic/featomic_cache.hpp"
#include "functions/featomic/featomic_lode_sums.hpp"

namespace nimbrel {

namespace {

double norm3(const double* v) { return std::sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1])); }

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Layers of reciprocal vectors along one direction: at least 1.
double layer_count(double k_cutoff, const double* face, double volume) {
    const double n = std::ceil(k_cutoff * norm3(face) / volume);
    return n < 2.0 ? 1.0 : n;
}

// More than this many doubles' worth of entries and the integral cache is
// emptied before the next structure adds to it.
constexpr std::size_t kLodeCacheValueCap = std::size_t(1) << 23;
// What one |k| costs besides its values (its hash node, its bucket and the
// headers of two allocations), in doubles: without it, bases of a few values
// per |k| would hold ten times the bound.
constexpr std::size_t kLodeCacheEntryOverhead = 12;

}  // namespace

std::vector<LodeKVector> enumerate_lode_kvectors(const double* c, double k_cutoff, CancelLatch& latch) {
    const double v = nonsingular_cell_determinant(c);
    const double a1[3] = {c[0], c[1], c[2]};
    const double a2[3] = {c[3], c[4], c[5]};
    const double a3[3] = {c[6], c[7], c[8]};
    double b1[3], b2[3], b3[3];
    cross(a2, a3, b1);
    cross(a3, a1, b2);
    cross(a1, a2, b3);
    for (int d = 0; d < 3; ++d) {
        b1[d] = b1[d] / v * kTwoPi;
        b2[d] = b2[d] / v * kTwoPi;
        b3[d] = b3[d] / v * kTwoPi;
    }
    double f1[3], f2[3], f3[3];
    cross(b2, b3, f1);
    cross(b3, b1, f2);
    cross(b1, b2, f3);
    const double u = std::fabs(b1[0] * f1[0] + b1[1] * f1[1] + b1[2] * f1[2]);
    const double n1 = layer_count(k_cutoff, f1, u);
    const double n2 = layer_count(k_cutoff, f2, u);
    const double n3 = layer_count(k_cutoff, f3, u);
    // A k_cutoff far beyond the cell's reciprocal spacing would list more
    // vectors than any memory holds; refuse it before enumerating.
    const double candidates = (2.0 * n1 + 1.0) * (2.0 * n2 + 1.0) * (2.0 * n3 + 1.0);
    if (!(candidates <= kLodeMaxCandidates)) fail("invalid Featomic descriptor parameters");
    const std::int64_t m1 = static_cast<std::int64_t>(n1);
    const std::int64_t m2 = static_cast<std::int64_t>(n2);
    const std::int64_t m3 = static_cast<std::int64_t>(n3);
    const double limit = k_cutoff * k_cutoff;

    std::vector<LodeKVector> out;
    auto keep = [&](double x, double y, double z) {
        const double k2 = z * z + (x * x + y * y);
        if (!(k2 < limit)) return;
        const double norm = std::sqrt(k2);
        out.push_back({{x, y, z}, {x / norm, y / norm, z / norm}, norm});
    };
    for (std::int64_t i = 1; i <= m3; ++i) keep(i * b3[0], i * b3[1], i * b3[2]);
    for (std::int64_t i = 1; i <= m2; ++i) {
        if (latch.poll()) throw CancelledError();
        for (std::int64_t j = -m3; j <= m3; ++j)
            keep(j * b3[0] + i * b2[0], j * b3[1] + i * b2[1], j * b3[2] + i * b2[2]);
    }
    for (std::int64_t i = 1; i <= m1; ++i) {
        if (latch.poll()) throw CancelledError();
        for (std::int64_t m = -m2; m <= m2; ++m)
            for (std::int64_t j = -m3; j <= m3; ++j)
                keep((j * b3[0] + m * b2[0]) + i * b1[0], (j * b3[1] + m * b2[1]) + i * b1[1],
                     (j * b3[2] + m * b2[2]) + i * b1[2]);
    }
    return out;
}

double exponential_integral_e1(double x) {
    if (x <= 0.0) return std::numeric_limits<double>::infinity();
    if (x < 1.0) {
        double power = 1.0;  // (-x)^q / q!
        double sum = 0.0;
        for (int q = 1; q <= 199; ++q) {
            power = power * (-x) / q;
            const double term = power / q;
            sum = sum + term;
            if (std::fabs(term) < 2e-16 * std::max(1.0, std::fabs(sum))) break;
        }
        return (-kEulerGamma - std::log(x)) - sum;
    }
    // The continued fraction 1 / (x + 1 - 1 / (x + 3 - 4 / (x + 5 - ...))),
    // by the modified Lentz method: it converges for every x >= 1, where
    // the asymptotic series does not.
    const double tiny = 1e-300;
    double b = x + 1.0;
    double c = 1.0 / tiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        b = b + 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double step = c * d;
        h = h * step;
        if (std::fabs(step - 1.0) <= 2.220446049250313e-16) break;
    }
    return h * std::exp(-x);
}

double lode_potential_factor(double k, double sigma, std::int32_t p) {
    const double x = ((k * 0.5) * k) * (sigma * sigma);
    if (p == 1) return std::exp(-x) * kFourPi / (k * k);
    double a = 0.0;
    switch (p) {
        case 2: a = std::sqrt(kPi / x) * std::erfc(std::sqrt(x)); break;
        case 3: a = exponential_integral_e1(x); break;
        case 4: a = (std::exp(-x) - std::erfc(std::sqrt(x)) * std::sqrt(x * kPi)) * 2.0; break;
        case 5: a = exponential_integral_e1(x) * (-x) + std::exp(-x); break;
        case 6:
            a = ((2.0 - 4.0 * x) * std::exp(-x) +
                 std::erfc(std::sqrt(x)) * kFourSqrtPi * std::pow(x, 1.5)) /
                3.0;
            break;
        case 7: a = (1.0 - x) * std::exp(-x) * 0.5 + x * x * exponential_integral_e1(x) * 0.5; break;
        case 8:
            a = ((-4.0 * (x * x) + 2.0 * x - 3.0) * std::exp(-x) +
                 std::erfc(std::sqrt(x)) * kFourSqrtPi * std::pow(x, 2.5)) *
                (-2.0 / 15.0);
            break;
        default:
            a = (x * x - x + 2.0) * std::exp(-x) / 6.0 + x * (x * x) * exponential_integral_e1(x) / (-6.0);
            break;
    }
    return (kLodePiToThreeHalves * std::pow(2.0 * (sigma * sigma), (3 - p) * 0.5)) / std::tgamma(p * 0.5) *
           a;
}

namespace {

// v_k[l * R + n] for one |k|.
std::vector<double> lode_integrals(const std::vector<GtoRadialBasis>& bases, const FeatomicParameters& p,
                                   double k) {
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    std::vector<double> v((static_cast<std::size_t>(p.max_angular) + 1) * radial, 0.0);
    std::vector<double> raw(radial, 0.0);
    for (std::int32_t l = 0; l <= p.max_angular; ++l) {
        const GtoRadialBasis& b = bases[l];
        for (std::size_t n = 0; n < radial; ++n) {
            const double sigma = b.sigmas[n];
            const double u = sigma * k / kSqrt2;
            double w = 1.0;
            if (l == 1)
                w = u;
            else if (l == 2)
                w = u * u;
            else if (l == 3)
                w = u * u * u;
            else if (l > 3)
                w = std::pow(u, l);
            const double f = hyp1f1(((l + static_cast<std::int32_t>(n)) + 3) * 0.5, l + 1.5,
                                    (((k * (-0.5)) * k) * sigma) * sigma);
            raw[n] = (b.gamma_ratio[n] * f) * (w * (b.lode_scale[n] * kSqrtHalfPi));
        }
        for (std::size_t m = 0; m < radial; ++m) {
            double sum = 0.0;
            for (std::size_t n = 0; n < radial; ++n) sum += raw[n] * b.rows[n][m];
            v[l * radial + m] = sum;
        }
    }
    return v;
}

// What depends on the cell alone: its reciprocal vectors, 2 Q G(k), and the
// table Y_k[lm] v_k[l][n], panel by panel (nk rows of the panel's width, 0
// in the padding). Structures that follow one another with the same cell
// (all nine values the same bits) share it.
struct LodeCellTerms {
    std::vector<LodeKVector> kv;
    std::vector<double> g2;
    std::unique_ptr<double[]> table;
};

bool same_cell(const double* a, const double* b) { return std::memcmp(a, b, 9 * sizeof(double)) == 0; }

void lode_cell_terms(const double* cell, const FeatomicParameters& p,
                     const std::vector<GtoRadialBasis>& bases, LodeIntegralCache& integrals,
                     const std::vector<LodePanel>& panels, CancelLatch& latch, LodeCellTerms& terms) {
    // The last cell's table goes first: two are never held at once.
    terms.table.reset();
    terms.kv = enumerate_lode_kvectors(cell, p.k_cutoff, latch);
    const std::vector<LodeKVector>& kv = terms.kv;
    const std::size_t nk = kv.size();
    const double q = kFourPi / std::fabs(cell_determinant(cell));
    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t lm_count = channels * channels;
    const std::size_t columns = panels.back().data + panels.back().width;
    // A width whose powers overflow gives an infinite factor, which every
    // coefficient of the structure would carry as inf or NaN.
    //
    // A small cell under a long k_cutoff lists hundreds of thousands of
    // vectors, and every new |k| costs a row of hypergeometric functions per
    // channel: the latch is read along each pass over them.
    const auto over_vectors = [&](auto&& visit) {
        constexpr std::size_t kStretch = CancelLatch::kStride;
        for (std::size_t first = 0; first < nk; first += kStretch) {
            if (first > 0 && latch.poll()) throw CancelledError();
            const std::size_t last = std::min(nk, first + kStretch);
            for (std::size_t k = first; k < last; ++k) visit(k);
        }
    };
    std::vector<double> g(nk);
    over_vectors([&](std::size_t k) {
        g[k] = lode_potential_factor(kv[k].norm, p.density_width, p.exponent);
        if (!std::isfinite(g[k])) fail("Featomic radial integral overflow");
    });
    std::vector<double> harmonics(nk * lm_count), y, legendre;
    over_vectors([&](std::size_t k) {
        real_spherical_harmonics(kv[k].direction, max_l, y, legendre);
        std::copy(y.begin(), y.end(), harmonics.begin() + k * lm_count);
    });

    if (!integrals.key.matches(p, p.radial_radius)) {
        integrals.values.clear();
        integrals.values.reserve(512);
        integrals.key = {true, p.max_radial, p.max_angular, p.radial_radius};
    }
    // Bounded memory: a thread that meets many distinct |k| starts over,
    // which changes no value.
    if ((integrals.values.size() + nk) * (channels * radial + kLodeCacheEntryOverhead) >
        kLodeCacheValueCap) {
        integrals.values.clear();
        integrals.values.reserve(512);
    }
    std::vector<const std::vector<double>*> vk(nk);
    for (std::size_t k = 0; k < nk; ++k) {
        auto found = integrals.values.find(kv[k].norm);
        if (found == integrals.values.end()) {
            if (latch.poll()) throw CancelledError();
            found = integrals.values.emplace(kv[k].norm, lode_integrals(bases, p, kv[k].norm)).first;
        }
        vk[k] = &found->second;
    }

    terms.table.reset(new double[static_cast<std::size_t>(
        checked_mul(static_cast<std::int64_t>(columns), static_cast<std::int64_t>(nk)))]);
    for (const LodePanel& panel : panels) {
        if (latch.poll()) throw CancelledError();
        double* t = terms.table.get() + panel.data * nk;
        for (std::size_t k = 0; k < nk; ++k, t += panel.width) {
            const double* yk = harmonics.data() + k * lm_count;
            const double* v = vk[k]->data();
            std::size_t w = 0;
            for (; w < panel.valid; ++w) t[w] = yk[panel.lm[w]] * v[panel.integral[w]];
            for (; w < panel.width; ++w) t[w] = 0.0;
        }
    }

    terms.g2.resize(nk);
    for (std::size_t k = 0; k < nk; ++k) {
        const double gq = g[k] * q;
        terms.g2[k] = gq + gq;
    }
}

}  // namespace

void compute_featomic_lode(const StructureBatch& b, const FeatomicParameters& p,
                           const std::vector<std::int32_t>& species_index, std::int64_t width, double* out,
                           const ControlPtr& control, simd::VectorWidth lanes) {
    if (p.exponent > 9) fail("LODE exponent must be between 1 and 9");
    CancelLatch latch(control);
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        const double* cell = b.cells + 9 * s;
        if ((s == 0 || !same_cell(cell, cell - 9)) &&
            enumerate_lode_kvectors(cell, p.k_cutoff, latch).empty())
            fail("no LODE reciprocal vectors for the current cell and k_cutoff");
    }
    std::fill(out, out + checked_mul(b.n_atoms, width), 0.0);
    FeatomicThreadCache& cache = featomic_thread_cache();
    const std::vector<GtoRadialBasis>& bases = featomic_cached_bases(cache.lode, p, p.radial_radius);

    const std::size_t ns = p.species.size();
    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t lm_count = channels * channels;
    const std::size_t per_species = radial * lm_count;
    const std::int64_t block = width / static_cast<std::int64_t>(ns);
    LodeIntegralCache& integrals = cache.lode_integrals;
    const std::vector<LodePanel> panels = lode_panels(max_l, radial);
    LodeCellTerms terms;

    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) break;
        const double* cell = b.cells + 9 * s;
        if (s == 0 || !same_cell(cell, cell - 9))
            lode_cell_terms(cell, p, bases, integrals, panels, latch, terms);
        const std::vector<LodeKVector>& kv = terms.kv;
        const std::size_t nk = kv.size();
        const std::vector<double>& g2 = terms.g2;
        const std::int64_t first = b.offsets[s];
        const std::size_t atoms = static_cast<std::size_t>(b.offsets[s + 1] - first);

        std::vector<double> ct(atoms * nk), st(atoms * nk), sc(ns * nk, 0.0), ss(ns * nk, 0.0);
        std::vector<std::int32_t> present;
        // One structure can take seconds (many atoms against many vectors):
        // the latch is read per atom and per group of rows too, and a cancellation
        // seen inside a structure ends the call as one seen before it would.
        for (std::size_t j = 0; j < atoms; ++j) {
            if (latch.poll()) throw CancelledError();
            const double* r = b.positions + 3 * (first + static_cast<std::int64_t>(j));
            const std::size_t c = static_cast<std::size_t>(species_index[first + j]);
            for (std::size_t k = 0; k < nk; ++k) {
                const double phi = kv[k].k[0] * r[0] + kv[k].k[1] * r[1] + kv[k].k[2] * r[2];
                const double cs = std::cos(phi);
                const double sn = std::sin(phi);
                ct[j * nk + k] = cs;
                st[j * nk + k] = sn;
                sc[c * nk + k] += cs;
                ss[c * nk + k] += sn;
            }
            if (std::find(present.begin(), present.end(), species_index[first + j]) == present.end())
                present.push_back(species_index[first + j]);
        }
        // The rows (atom, species present) in groups of kLodeBlockRows: each
        // group's factors are formed once and read against every panel.
        const std::size_t rows = atoms * present.size();
        std::vector<double> factors(2 * kLodeBlockRows * nk);
        LodeBlock block_args{terms.table.get(), factors.data(), nk, 0};
        double sums[kLodeBlockRows * kLodePanelWidth];
        double* targets[kLodeBlockRows];
        for (std::size_t first_row = 0; first_row < rows; first_row += kLodeBlockRows) {
            if (latch.poll()) throw CancelledError();
            const std::size_t count = std::min(kLodeBlockRows, rows - first_row);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t j = (first_row + r) / present.size();
                const std::size_t c = static_cast<std::size_t>(present[(first_row + r) % present.size()]);
                const std::int64_t i = first + static_cast<std::int64_t>(j);
                targets[r] = out + i * width + species_index[i] * block + c * per_species;
                double* f_re = factors.data() + r * nk;
                double* f_im = factors.data() + (kLodeBlockRows + r) * nk;
                for (std::size_t k = 0; k < nk; ++k) {
                    const double cik = ct[j * nk + k];
                    const double sik = st[j * nk + k];
                    f_re[k] = (cik * sc[c * nk + k] + sik * ss[c * nk + k]) * g2[k];
                    f_im[k] = (sik * sc[c * nk + k] - ss[c * nk + k] * cik) * g2[k];
                }
            }
            block_args.rows = count;
            for (const LodePanel& panel : panels) {
                lode_panel_sums(block_args, panel, sums, lanes);
                const double sign = (panel.l % 4 == 1 || panel.l % 4 == 2) ? -1.0 : 1.0;
                for (std::size_t r = 0; r < count; ++r) {
                    double* row = targets[r] + panel.first;
                    const double* sum = sums + r * kLodePanelWidth;
                    for (std::size_t w = 0; w < panel.valid; ++w) row[w] = sign * sum[w];
                }
            }
        }
        // Terms that overflowed give inf or NaN, which are refused.
        for (std::size_t j = 0; j < atoms; ++j) {
            const std::int64_t i = first + static_cast<std::int64_t>(j);
            check_featomic_values(out + i * width + species_index[i] * block,
                                  per_species * p.species.size());
        }
        control->advance();
    }
    latch.throw_if_seen();
}

}  // namespace nimbrel
