#include "functions/featomic/featomic_spherical.hpp"

#include <algorithm>
#include <cmath>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/simd.hpp"
#include "functions/featomic/featomic_cache.hpp"
#include "functions/featomic/featomic_lode.hpp"

namespace nimbrel {

FeatomicThreadCache& featomic_thread_cache() {
    thread_local FeatomicThreadCache cache;
    return cache;
}

std::vector<GtoRadialBasis> build_featomic_bases(const FeatomicParameters& p, double radius) {
    std::vector<GtoRadialBasis> bases(static_cast<std::size_t>(p.max_angular) + 1);
    for (std::int32_t l = 0; l <= p.max_angular; ++l)
        build_gto_radial_basis(bases[l], p.max_radial + 1, l, radius);
    return bases;
}

const std::vector<GtoRadialBasis>& featomic_cached_bases(FeatomicBasisSet& set, const FeatomicParameters& p,
                                                         double radius) {
    if (!set.key.matches(p, radius)) {
        set.key.set = false;
        set.bases.clear();
        set.bases = build_featomic_bases(p, radius);
        set.key.max_radial = p.max_radial;
        set.key.max_angular = p.max_angular;
        set.key.radius = radius;
        set.key.set = true;
    }
    return set.bases;
}

std::int64_t featomic_spherical_width(const FeatomicParameters& p, std::int32_t kind) {
    const std::int64_t ns = static_cast<std::int64_t>(p.species.size());
    const std::int64_t r = static_cast<std::int64_t>(p.max_radial) + 1;
    const std::int64_t l = static_cast<std::int64_t>(p.max_angular) + 1;
    if (kind == kFeatomicRadialSpectrum) return checked_product(ns, ns, r);
    if (kind == kFeatomicPowerSpectrum) return checked_product(ns, l, r, r, checked_mul(ns, ns + 1) / 2);
    return checked_product(ns, ns, r, l, l);
}

std::vector<std::int64_t> featomic_spherical_shape(const StructureBatch& b, const FeatomicParameters& p,
                                                   std::int32_t kind) {
    validate_featomic_parameters(p);
    if (p.species.empty()) fail("species must not be empty");
    const std::int64_t width = featomic_spherical_width(p, kind);
    // The byte count must fit too, also for an empty batch.
    checked_product(std::max<std::int64_t>(b.n_atoms, 1), width, sizeof(double));
    return {b.n_atoms, width};
}

void accumulate_spherical_expansion_centre(const NeighborList& nl, std::int64_t i,
                                           const FeatomicParameters& p,
                                           const std::vector<std::int32_t>& species_index,
                                           const std::vector<GtoRadialBasis>& bases,
                                           std::vector<double>& coefficients, SphericalScratch& scratch,
                                           CancelLatch& latch) {
    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t stride = 2 * static_cast<std::size_t>(max_l) + 1;
    coefficients.assign(p.species.size() * radial * channels * stride, 0.0);
    for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
        if (latch.poll_every(e - nl.row_offsets[i])) return;
        const double r = std::sqrt(std::max(nl.squared_distances[e], 0.0));
        if (r >= p.cutoff) continue;
        const double f = featomic_cutoff_factor(r, p.cutoff);
        if (f == 0.0) continue;
        const std::size_t c = static_cast<std::size_t>(species_index[nl.neighbors[e]]);
        real_spherical_harmonics(&nl.displacements[3 * e], max_l, scratch.harmonics, scratch.legendre);
        gto_radial_integrals(bases, scratch.radial, r, p.density_width);
        const double* harmonics = scratch.harmonics.data();
        const double* integrals = scratch.radial.data();
        double* block = coefficients.data();
        for (std::int32_t l = 0; l <= max_l; ++l) {
            // y[m] and the slots for m = -l ... l, two orders side by side.
            const double* y = harmonics + static_cast<std::size_t>(l) * l;
            const std::size_t orders = 2 * static_cast<std::size_t>(l) + 1;
            for (std::size_t n = 0; n < radial; ++n) {
                const double value = integrals[l * radial + n] * f;
                const simd::v2d pair = {value, value};
                double* slot = block + ((c * radial + n) * channels + l) * stride + max_l - l;
                std::size_t m = 0;
                for (; m + 2 <= orders; m += 2)
                    simd::store2(slot + m, simd::load2(slot + m) + pair * simd::load2(y + m));
                if (m < orders) slot[m] += value * y[m];
            }
        }
    }
}

namespace {

void fill_row(const FeatomicParameters& p, std::int32_t kind, const std::vector<double>& coefficients,
              double* block) {
    const std::size_t ns = p.species.size();
    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t stride = 2 * static_cast<std::size_t>(max_l) + 1;
    auto coefficient = [&](std::size_t c, std::size_t n, std::int32_t l, std::int32_t m) {
        return coefficients[((c * radial + n) * channels + l) * stride + max_l + m];
    };
    if (kind == kFeatomicRadialSpectrum) {
        for (std::size_t c = 0; c < ns; ++c)
            for (std::size_t n = 0; n < radial; ++n) block[c * radial + n] = coefficient(c, n, 0, 0);
        return;
    }
    if (kind == kFeatomicPowerSpectrum) {
        // The coefficients of (c2, l) with nb innermost, so that the sums of
        // neighbouring nb run side by side, each over m in increasing order.
        thread_local std::vector<double> transposed;
        transposed.resize(stride * radial);
        double* tr = transposed.data();
        std::size_t q = 0;
        for (std::size_t c1 = 0; c1 < ns; ++c1)
            for (std::size_t c2 = c1; c2 < ns; ++c2, ++q) {
                const double pair_factor = c1 == c2 ? 1.0 : kSqrt2;
                for (std::int32_t l = 0; l <= max_l; ++l) {
                    const double lambda = (l % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * l + 1.0);
                    const std::size_t orders = 2 * static_cast<std::size_t>(l) + 1;
                    for (std::size_t j = 0; j < orders; ++j)
                        for (std::size_t nb = 0; nb < radial; ++nb)
                            tr[j * radial + nb] = coefficient(c2, nb, l, static_cast<std::int32_t>(j) - l);
                    for (std::size_t na = 0; na < radial; ++na) {
                        const double* a =
                            &coefficients[((c1 * radial + na) * channels + l) * stride + max_l - l];
                        double* row = block + ((q * channels + l) * radial + na) * radial;
                        std::size_t nb = 0;
                        for (; nb + 4 <= radial; nb += 4) {
                            simd::v2d s0 = {0.0, 0.0}, s1 = s0;
                            for (std::size_t j = 0; j < orders; ++j) {
                                const simd::v2d x = {a[j], a[j]};
                                s0 = s0 + x * simd::load2(tr + j * radial + nb);
                                s1 = s1 + x * simd::load2(tr + j * radial + nb + 2);
                            }
                            const simd::v2d scale = {lambda * pair_factor, lambda * pair_factor};
                            simd::store2(row + nb, scale * s0);
                            simd::store2(row + nb + 2, scale * s1);
                        }
                        for (; nb + 2 <= radial; nb += 2) {
                            simd::v2d s0 = {0.0, 0.0};
                            for (std::size_t j = 0; j < orders; ++j) {
                                const simd::v2d x = {a[j], a[j]};
                                s0 = s0 + x * simd::load2(tr + j * radial + nb);
                            }
                            const simd::v2d scale = {lambda * pair_factor, lambda * pair_factor};
                            simd::store2(row + nb, scale * s0);
                        }
                        for (; nb < radial; ++nb) {
                            double sum = 0.0;
                            for (std::size_t j = 0; j < orders; ++j) sum += a[j] * tr[j * radial + nb];
                            row[nb] = lambda * pair_factor * sum;
                        }
                    }
                }
            }
        return;
    }
    const std::size_t lm_count = channels * channels;
    for (std::size_t c = 0; c < ns; ++c)
        for (std::int32_t l = 0; l <= max_l; ++l)
            for (std::int32_t m = -l; m <= l; ++m)
                for (std::size_t n = 0; n < radial; ++n)
                    block[c * radial * lm_count + (static_cast<std::size_t>(l) * l + l + m) * radial + n] =
                        coefficient(c, n, l, m);
}

// Coefficients that overflowed (tiny widths: e^z beyond z = 30 is then huge
// and barely cancelled) would reach the result as inf or NaN: refused.
void write_row(const FeatomicParameters& p, std::int32_t kind, const std::vector<double>& coefficients,
               double* block) {
    fill_row(p, kind, coefficients, block);
    const std::int64_t size = featomic_spherical_width(p, kind) /
                              static_cast<std::int64_t>(p.species.size());
    check_featomic_values(block, static_cast<std::size_t>(size));
}

}  // namespace

void compute_featomic_spherical_batch(const StructureBatch& b, const FeatomicParameters& p,
                                      std::int32_t kind, double* out, const ControlPtr& control) {
    validate_batch_offsets(b);
    validate_batch_species(b, p.species);
    control->reset(b.n_structures);
    const SpeciesIndexMap map = build_species_index_map(p.species);
    std::vector<std::int32_t> species_index(static_cast<std::size_t>(b.n_atoms));
    for (std::int64_t j = 0; j < b.n_atoms; ++j) species_index[j] = map.at(b.numbers[j]);

    const std::int64_t width = featomic_spherical_width(p, kind);
    if (kind == kFeatomicLode) {
        compute_featomic_lode(b, p, species_index, width, out, control);
        return;
    }
    NeighborList nl;
    NeighborSearchParameters search = neighbor_search(p.cutoff, pair_fill_for_threads(p.num_threads));
    // Prepared once the first structures have been searched, where a search
    // of the whole batch would have them.
    const std::vector<GtoRadialBasis>* prepared = nullptr;
    const auto prepare = [&] {
        std::fill(out, out + checked_mul(b.n_atoms, width), 0.0);
        prepared = &featomic_cached_bases(featomic_thread_cache().expansion, p, p.cutoff);
    };

    const std::int64_t block = width / static_cast<std::int64_t>(p.species.size());
    CancelLatch latch(control);
    search_in_chunks(nl, b, control, latch, search, [&](std::int64_t first, std::int64_t last) {
        if (!prepared) prepare();
        const std::vector<GtoRadialBasis>& bases = *prepared;
        for (std::int64_t s = first; s < last; ++s) {
            if (latch.poll()) break;
            std::vector<double> coefficients;
            SphericalScratch scratch;
            for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) {
                accumulate_spherical_expansion_centre(nl, i, p, species_index, bases, coefficients, scratch,
                                                      latch);
                if (latch.seen()) break;
                write_row(p, kind, coefficients, out + i * width + species_index[i] * block);
            }
            if (latch.seen()) break;
            control->advance();
        }
    });
    if (!prepared) prepare();
    latch.throw_if_seen();
}

}  // namespace nimbrel
