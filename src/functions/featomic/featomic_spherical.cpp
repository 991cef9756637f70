#include "functions/featomic/featomic_spherical.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/simd.hpp"
#include "core/simd_lanes.hpp"
#include "functions/featomic/featomic_cache.hpp"
#include "functions/featomic/featomic_lode.hpp"

namespace nimbrel {

FeatomicThreadCache& featomic_thread_cache() {
    thread_local FeatomicThreadCache cache;
    return cache;
}

std::vector<GtoRadialBasis> build_featomic_bases(const FeatomicParameters& p, double radius) {
    // Every gamma value of the set grows with l and n, so the largest decide
    // whether some build of the set fails; a set that would is refused, with
    // that build's message, before any basis is sized.
    const double top_n = static_cast<double>(p.max_radial), top_l = static_cast<double>(p.max_angular);
    for (double x : {top_n + 1.5, top_l + 1.5, ((top_l + top_n) + 3.0) * 0.5}) checked_gamma(x);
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

namespace {

// The kernels below are written once over a vector type V (core/simd_lanes.hpp).
using simd::broadcast;
using simd::load;
using simd::store;

template <class V>
constexpr std::size_t lanes_of = sizeof(V) / sizeof(double);

// block[lm * radial + n] += (integrals[l * radial + n] * f) * y[lm] for every
// (l, m) and n: one neighbour's terms of one species' coefficients.
template <class V>
NIMBREL_LANES void accumulate_pair(double* block, const double* integrals, const double* y, double f,
                                   std::int32_t max_l, std::size_t radial) {
    constexpr std::size_t W = lanes_of<V>;
    for (std::int32_t l = 0; l <= max_l; ++l) {
        const double* value = integrals + static_cast<std::size_t>(l) * radial;
        const std::size_t first = static_cast<std::size_t>(l) * l;
        const std::size_t end = first + 2 * static_cast<std::size_t>(l) + 1;
        std::size_t n = 0;
        for (; n + 2 * W <= radial; n += 2 * W) {
            const V v0 = load<V>(value + n) * f;
            const V v1 = load<V>(value + n + W) * f;
            for (std::size_t lm = first; lm < end; ++lm) {
                double* slot = block + lm * radial + n;
                const V x = broadcast<V>(y[lm]);
                store<V>(slot, load<V>(slot) + v0 * x);
                store<V>(slot + W, load<V>(slot + W) + v1 * x);
            }
        }
        for (; n + W <= radial; n += W) {
            const V v0 = load<V>(value + n) * f;
            for (std::size_t lm = first; lm < end; ++lm) {
                double* slot = block + lm * radial + n;
                store<V>(slot, load<V>(slot) + v0 * broadcast<V>(y[lm]));
            }
        }
        for (; n + 2 <= radial; n += 2) {
            const simd::v2d v0 = simd::load2(value + n) * f;
            for (std::size_t lm = first; lm < end; ++lm) {
                double* slot = block + lm * radial + n;
                const simd::v2d x = {y[lm], y[lm]};
                simd::store2(slot, simd::load2(slot) + v0 * x);
            }
        }
        for (; n < radial; ++n) {
            const double v0 = value[n] * f;
            for (std::size_t lm = first; lm < end; ++lm) block[lm * radial + n] += v0 * y[lm];
        }
    }
}

void accumulate_pair_two(double* block, const double* integrals, const double* y, double f,
                         std::int32_t max_l, std::size_t radial) {
    accumulate_pair<simd::v2d>(block, integrals, y, f, max_l, radial);
}
__attribute__((target("avx2"))) void accumulate_pair_four(double* block, const double* integrals,
                                                          const double* y, double f, std::int32_t max_l,
                                                          std::size_t radial) {
    accumulate_pair<simd::v4d>(block, integrals, y, f, max_l, radial);
}

// K vectors of row[start_i ...] = scale * sum over j < orders, in j order from
// 0, of a[j * radial] b[j * radial + start_i ...], with their sums side by side.
template <class V, int K>
NIMBREL_LANES void power_blocks(double* row, const double* a, const double* b, std::size_t orders,
                                std::size_t radial, double scale, const std::size_t* start) {
    V sum[K];
#pragma GCC unroll 4
    for (int i = 0; i < K; ++i) sum[i] = broadcast<V>(0.0);
    for (std::size_t j = 0; j < orders; ++j) {
        const V x = broadcast<V>(a[j * radial]);
        const double* bj = b + j * radial;
#pragma GCC unroll 4
        for (int i = 0; i < K; ++i) sum[i] = sum[i] + x * load<V>(bj + start[i]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < K; ++i) store<V>(row + start[i], broadcast<V>(scale) * sum[i]);
}

// row[nb] = scale * sum over j < orders, in j order from 0, of a[j * radial] *
// b[j * radial + nb]: the power spectrum of one (pair, l, na). The last
// vector ends at the last value and may overlap the one before: the values
// written twice are formed the same way.
template <class V>
NIMBREL_LANES void power_row(double* row, const double* a, const double* b, std::size_t orders,
                             std::size_t radial, double scale) {
    constexpr std::size_t W = lanes_of<V>;
    if (radial < W) {
        for (std::size_t nb = 0; nb < radial; ++nb) {
            double sum = 0.0;
            for (std::size_t j = 0; j < orders; ++j) sum += a[j * radial] * b[j * radial + nb];
            row[nb] = scale * sum;
        }
        return;
    }
    const std::size_t blocks = (radial + W - 1) / W;
    for (std::size_t b0 = 0; b0 < blocks; b0 += 4) {
        std::size_t start[4];
        const std::size_t k = std::min<std::size_t>(4, blocks - b0);
        for (std::size_t i = 0; i < k; ++i) start[i] = std::min((b0 + i) * W, radial - W);
        if (k == 4)
            power_blocks<V, 4>(row, a, b, orders, radial, scale, start);
        else if (k == 3)
            power_blocks<V, 3>(row, a, b, orders, radial, scale, start);
        else if (k == 2)
            power_blocks<V, 2>(row, a, b, orders, radial, scale, start);
        else
            power_blocks<V, 1>(row, a, b, orders, radial, scale, start);
    }
}

// For each species pair c1 <= c2 (outer c1), l, na and nb: lambda_l s(c1, c2)
// sum over m of c[c1][l m][na] c[c2][l m][nb].
template <class V>
NIMBREL_LANES void power_spectrum(double* block, const double* coefficients, std::size_t ns,
                                  std::int32_t max_l, std::size_t radial) {
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t lm_count = channels * channels;
    std::size_t q = 0;
    for (std::size_t c1 = 0; c1 < ns; ++c1)
        for (std::size_t c2 = c1; c2 < ns; ++c2, ++q) {
            const double pair_factor = c1 == c2 ? 1.0 : kSqrt2;
            for (std::int32_t l = 0; l <= max_l; ++l) {
                const double lambda = (l % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * l + 1.0);
                const std::size_t orders = 2 * static_cast<std::size_t>(l) + 1;
                const std::size_t first = static_cast<std::size_t>(l) * l;
                const double* a = coefficients + (c1 * lm_count + first) * radial;
                const double* b = coefficients + (c2 * lm_count + first) * radial;
                for (std::size_t na = 0; na < radial; ++na)
                    power_row<V>(block + ((q * channels + l) * radial + na) * radial, a + na, b, orders,
                                 radial, lambda * pair_factor);
            }
        }
}

void power_spectrum_two(double* block, const double* coefficients, std::size_t ns, std::int32_t max_l,
                        std::size_t radial) {
    power_spectrum<simd::v2d>(block, coefficients, ns, max_l, radial);
}
__attribute__((target("avx2"))) void power_spectrum_four(double* block, const double* coefficients,
                                                         std::size_t ns, std::int32_t max_l,
                                                         std::size_t radial) {
    power_spectrum<simd::v4d>(block, coefficients, ns, max_l, radial);
}

#undef NIMBREL_LANES

}  // namespace

namespace {

// At most this many values (8 MiB) and distances are kept; the table then
// takes at most 4 MiB.
constexpr std::size_t kMemoValues = std::size_t{1} << 20;
constexpr std::size_t kMemoEntries = std::size_t{1} << 17;

// Empties the memo: a new stamp marks every slot empty at once.
void memo_clear(RadialIntegralMemo& memo) {
    memo.entries = 0;
    memo.values.clear();
    if (++memo.stamp == 0) {
        for (RadialIntegralMemo::Slot& slot : memo.slots) slot.stamp = 0;
        memo.stamp = 1;
    }
}

// The slot a key's search starts at: the top bits of a multiplicative hash.
std::size_t memo_home(const RadialIntegralMemo& memo, std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> memo.shift);
}

// Whether the memo can take the `kept` distances of a centre, of `width`
// values each: it is emptied first if they might not fit beside what it
// holds, and its table grows to stay at most half full.
bool memo_prepared(RadialIntegralMemo& memo, std::size_t width, std::size_t kept) {
    if (memo.width != width) {
        memo.width = width;
        memo.capacity = std::min(kMemoValues / width, kMemoEntries);
        memo_clear(memo);
    }
    if (kept > memo.capacity) return false;
    if (memo.entries + kept > memo.capacity) memo_clear(memo);
    const std::size_t needed = 2 * (memo.entries + kept);
    if (memo.slots.size() < needed) {
        std::size_t table = 64;
        int shift = 64 - 6;
        for (; table < needed; table *= 2) --shift;
        std::vector<RadialIntegralMemo::Slot> old(table, RadialIntegralMemo::Slot{0, 0, 0});
        old.swap(memo.slots);
        memo.shift = shift;
        const std::size_t mask = table - 1;
        for (const RadialIntegralMemo::Slot& slot : old) {
            if (slot.stamp != memo.stamp) continue;
            std::size_t at = memo_home(memo, slot.key);
            while (memo.slots[at].stamp == memo.stamp) at = (at + 1) & mask;
            memo.slots[at] = slot;
        }
    }
    return true;
}

// The entry of `key`, added (without values) if the memo lacks it.
std::int32_t memo_entry(RadialIntegralMemo& memo, std::uint64_t key, bool& added) {
    const std::size_t mask = memo.slots.size() - 1;
    std::size_t at = memo_home(memo, key);
    for (; memo.slots[at].stamp == memo.stamp; at = (at + 1) & mask)
        if (memo.slots[at].key == key) {
            added = false;
            return memo.slots[at].entry;
        }
    added = true;
    memo.slots[at] = {key, static_cast<std::int32_t>(memo.entries++), memo.stamp};
    return memo.slots[at].entry;
}

}  // namespace

void accumulate_spherical_expansion_centre(const NeighborList& nl, std::int64_t i,
                                           const FeatomicParameters& p,
                                           const std::vector<std::int32_t>& species_index,
                                           const std::vector<GtoRadialBasis>& bases, double* coefficients,
                                           SphericalScratch& scratch, CancelLatch& latch,
                                           simd::VectorWidth width) {
    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t species_block = channels * channels * radial;
    const bool four = width == simd::VectorWidth::four;
    scratch.entries.clear();
    scratch.distances.clear();
    scratch.factors.clear();
    for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
        if (latch.poll_every(e - nl.row_offsets[i])) return;
        const double r = std::sqrt(std::max(nl.squared_distances[e], 0.0));
        if (r >= p.cutoff) continue;
        const double f = featomic_cutoff_factor(r, p.cutoff);
        if (f == 0.0) continue;
        scratch.entries.push_back(e);
        scratch.distances.push_back(r);
        scratch.factors.push_back(f);
    }
    // The integrals of many pairs at once, so that their series share
    // vectors; in blocks, so that a centre with millions of pairs neither
    // holds all their integrals nor runs on for seconds after a cancel. A
    // pair's integrals do not depend on the pairs beside it.
    constexpr std::size_t kPairsPerBlock = 4096;
    const std::size_t pair_values = channels * radial;
    const std::size_t kept = scratch.entries.size();
    const auto add_pair = [&](std::size_t q, const double* integrals) {
        const std::int64_t e = scratch.entries[q];
        const double f = scratch.factors[q];
        const std::size_t c = static_cast<std::size_t>(species_index[nl.neighbors[e]]);
        real_spherical_harmonics(&nl.displacements[3 * e], max_l, scratch.harmonics, scratch.legendre);
        double* block = coefficients + c * species_block;
        if (four)
            accumulate_pair_four(block, integrals, scratch.harmonics.data(), f, max_l, radial);
        else
            accumulate_pair_two(block, integrals, scratch.harmonics.data(), f, max_l, radial);
    };
    RadialIntegralMemo& memo = scratch.memo;
    if (kept == 0 || !memo_prepared(memo, pair_values, kept)) {
        for (std::size_t start = 0; start < kept; start += kPairsPerBlock) {
            if (start > 0 && latch.poll()) return;
            const std::size_t count = std::min(kPairsPerBlock, kept - start);
            gto_radial_integrals(bases, scratch.radial, scratch.distances.data() + start, count,
                                 p.density_width, width);
            for (std::size_t q = start; q < start + count; ++q)
                add_pair(q, scratch.radial.data() + (q - start) * pair_values);
        }
        return;
    }
    // Each distance the memo lacks gets the next row, also when it comes
    // again within this centre; those rows are then evaluated in order.
    scratch.source.resize(kept);
    scratch.missing.clear();
    const std::size_t first_new = memo.entries;
    for (std::size_t q = 0; q < kept; ++q) {
        std::uint64_t key;
        std::memcpy(&key, &scratch.distances[q], sizeof key);
        bool added = false;
        scratch.source[q] = memo_entry(memo, key, added);
        if (added) scratch.missing.push_back(scratch.distances[q]);
    }
    memo.values.resize(memo.entries * pair_values);
    const std::size_t missing = scratch.missing.size();
    for (std::size_t start = 0; start < missing; start += kPairsPerBlock) {
        if (start > 0 && latch.poll()) {
            memo_clear(memo);
            return;
        }
        const std::size_t count = std::min(kPairsPerBlock, missing - start);
        gto_radial_integrals(bases, memo.values.data() + (first_new + start) * pair_values,
                             scratch.missing.data() + start, count, p.density_width, width);
    }
    for (std::size_t q = 0; q < kept; ++q) {
        if (latch.poll_every(q + 1)) return;
        add_pair(q, memo.values.data() + static_cast<std::size_t>(scratch.source[q]) * pair_values);
    }
}

namespace {

// Kinds 2 and 3 from the coefficients; the expansion (every other kind) was
// accumulated in the row itself.
void fill_row(const FeatomicParameters& p, std::int32_t kind, const std::vector<double>& coefficients,
              double* block, simd::VectorWidth width) {
    const std::size_t ns = p.species.size();
    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
    const std::size_t species_block = channels * channels * radial;
    if (kind == kFeatomicRadialSpectrum) {
        for (std::size_t c = 0; c < ns; ++c)
            std::copy_n(coefficients.data() + c * species_block, radial, block + c * radial);
        return;
    }
    if (kind == kFeatomicPowerSpectrum) {
        if (width == simd::VectorWidth::four)
            power_spectrum_four(block, coefficients.data(), ns, max_l, radial);
        else
            power_spectrum_two(block, coefficients.data(), ns, max_l, radial);
    }
}

// Coefficients that overflowed (tiny widths: e^z beyond z = 30 is then huge
// and barely cancelled) would reach the result as inf or NaN: refused.
void write_row(const FeatomicParameters& p, std::int32_t kind, const std::vector<double>& coefficients,
               double* block, simd::VectorWidth width) {
    fill_row(p, kind, coefficients, block, width);
    const std::int64_t size = featomic_spherical_width(p, kind) /
                              static_cast<std::int64_t>(p.species.size());
    check_featomic_values(block, static_cast<std::size_t>(size));
}

}  // namespace

void compute_featomic_spherical_batch(const StructureBatch& b, const FeatomicParameters& p,
                                      std::int32_t kind, double* out, const ControlPtr& control) {
    compute_featomic_spherical_batch(b, p, kind, out, control, simd::widest_vectors());
}

void compute_featomic_spherical_batch(const StructureBatch& b, const FeatomicParameters& p,
                                      std::int32_t kind, double* out, const ControlPtr& control,
                                      simd::VectorWidth lanes) {
    validate_batch_offsets(b);
    validate_batch_species(b, p.species);
    control->reset(b.n_structures);
    const SpeciesIndexMap map = build_species_index_map(p.species);
    std::vector<std::int32_t> species_index(static_cast<std::size_t>(b.n_atoms));
    for (std::int64_t j = 0; j < b.n_atoms; ++j) species_index[j] = map.at(b.numbers[j]);

    const std::int64_t width = featomic_spherical_width(p, kind);
    if (kind == kFeatomicLode) {
        compute_featomic_lode(b, p, species_index, width, out, control, lanes);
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
    const bool expansion = kind != kFeatomicRadialSpectrum && kind != kFeatomicPowerSpectrum;
    const std::size_t channels = static_cast<std::size_t>(p.max_angular) + 1;
    const std::size_t coefficient_count = p.species.size() * channels * channels *
                                          (static_cast<std::size_t>(p.max_radial) + 1);
    // Scratch for the whole call, sized by its largest structure.
    std::vector<double> coefficients;
    SphericalScratch scratch;
    CancelLatch latch(control);
    search_in_chunks(nl, b, control, latch, search, [&](std::int64_t first, std::int64_t last) {
        if (!prepared) prepare();
        const std::vector<GtoRadialBasis>& bases = *prepared;
        for (std::int64_t s = first; s < last; ++s) {
            if (latch.poll()) break;
            // Another structure's distances rarely come again.
            memo_clear(scratch.memo);
            for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) {
                double* row = out + i * width + species_index[i] * block;
                // The expansion's block has the coefficients' layout and is
                // still zero: the terms are summed there.
                double* sums = row;
                if (!expansion) {
                    coefficients.assign(coefficient_count, 0.0);
                    sums = coefficients.data();
                }
                accumulate_spherical_expansion_centre(nl, i, p, species_index, bases, sums, scratch, latch,
                                                      lanes);
                if (latch.seen()) break;
                write_row(p, kind, coefficients, row, lanes);
            }
            if (latch.seen()) break;
            control->advance();
        }
    });
    if (!prepared) prepare();
    latch.throw_if_seen();
}

}  // namespace nimbrel
