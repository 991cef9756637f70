/*
 * Computes featomic's pair-based outputs over a batch: species counts per atom or per structure,
 * each atom's sorted neighbor distances, a plain pair table, and a pair table extended with
 * spherical expansion coefficients. Each entry point validates its inputs, resets progress to one
 * step per structure, and reads a neighbor list built with the shared pair_search setup.
 * Cancellation is read through a CancelLatch between structures and periodically within a centre's
 * entries. The counts and distances stop and throw once at the end; the pair tables throw
 * CancelledError on the spot.
 */
#include "functions/featomic/featomic_pairs.hpp"

#include <algorithm>
#include <cmath>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/neighbor_list.hpp"
#include "functions/featomic/featomic_spherical.hpp"

namespace nimbrel {

namespace {

// Species index of every atom, in atom order, looked up by atomic number in the map built from the
// species list.
std::vector<std::int32_t> species_indices(const StructureBatch& b,
                                          const std::vector<std::int32_t>& species) {
    const SpeciesIndexMap map = build_species_index_map(species);
    std::vector<std::int32_t> index(static_cast<std::size_t>(b.n_atoms));
    for (std::int64_t j = 0; j < b.n_atoms; ++j) index[j] = map.at(b.numbers[j]);
    return index;
}

NeighborSearchParameters pair_search(double cutoff, std::int32_t num_threads) {
    return neighbor_search(cutoff, pair_fill_for_threads(num_threads));
}

NeighborList search(const StructureBatch& b, double cutoff, std::int32_t num_threads,
                    const ControlPtr& control) {
    NeighborList nl;
    build_batch_neighbor_list(nl, b, control, pair_search(cutoff, num_threads));
    return nl;
}

// True only for the centre itself at zero cell shift; images of the centre in other cells count as
// ordinary pairs.
bool is_own_zero_image(const NeighborList& nl, std::int64_t i, std::int64_t e) {
    return nl.neighbors[e] == i && nl.shifts[3 * e] == 0 && nl.shifts[3 * e + 1] == 0 &&
           nl.shifts[3 * e + 2] == 0;
}

// Clamps a negative squared distance to zero, so the square root never yields NaN.
double distance(const NeighborList& nl, std::int64_t e) {
    return std::sqrt(std::max(nl.squared_distances[e], 0.0));
}

// Appends the nine pair values of entry e of row i.
void append_pair(std::vector<double>& rows, const NeighborList& nl, std::int64_t i, std::int64_t e) {
    rows.push_back(static_cast<double>(i));
    rows.push_back(static_cast<double>(nl.neighbors[e]));
    for (int k = 0; k < 3; ++k) rows.push_back(static_cast<double>(nl.shifts[3 * e + k]));
    for (int k = 0; k < 3; ++k) rows.push_back(nl.displacements[3 * e + k]);
    rows.push_back(distance(nl, e));
}

// A centre under a cutoff far beyond the cell has millions of distances:
// longer lists are sorted in stretches that are then merged, with the latch
// read between them. The distances of listed pairs are never NaN, so every
// correct sort gives the same sequence. False once a cancellation is seen.
constexpr std::size_t kSortStretch = std::size_t{1} << 20;

// Lists above kSortStretch are sorted in stretches and then merged bottom-up with doubling widths;
// at() clamps each bound to n. With n = 2.5 x 2^20, the stretches end at 2^20, 2^21 and n. Width
// 2^20 merges the first two stretches and skips the third, which has no partner; width 2^21 merges
// [0, 2^21) with [2^21, n); width 2^22 exceeds n and stops.
bool sort_distances(std::vector<double>& list, CancelLatch& latch) {
    const std::size_t n = list.size();
    if (n <= kSortStretch) {
        std::sort(list.begin(), list.end());
        return true;
    }
    const auto at = [&](std::size_t k) {
        return list.begin() + static_cast<std::ptrdiff_t>(std::min(k, n));
    };
    for (std::size_t first = 0; first < n; first += kSortStretch) {
        if (latch.poll()) return false;
        std::sort(at(first), at(first + kSortStretch));
    }
    for (std::size_t width = kSortStretch; width < n; width *= 2)
        for (std::size_t first = 0; first + width < n; first += 2 * width) {
            if (latch.poll()) return false;
            std::inplace_merge(at(first), at(first + width), at(first + 2 * width));
        }
    return true;
}

// The first min(size, max_neighbors) sorted distances, then the cutoff.
void write_sorted(std::vector<double>& list, double cutoff, std::int32_t max_neighbors, double* block,
                  CancelLatch& latch) {
    // An empty list, or a cancellation seen before or during the sort, writes nothing to the
    // block. Example: distances {1.2, 0.8} with max_neighbors 3 and cutoff 5 give 0.8, 1.2, 5.
    if (list.empty() || latch.seen()) return;
    if (!sort_distances(list, latch)) return;
    for (std::int32_t k = 0; k < max_neighbors; ++k)
        block[k] = static_cast<std::size_t>(k) < list.size() ? list[k] : cutoff;
}

}  // namespace

std::vector<std::int64_t> featomic_atomic_composition_shape(const StructureBatch& b,
                                                            const std::vector<std::int32_t>& species,
                                                            bool per_system) {
    // Rows are structures when per_system is set, atoms otherwise; there is one column per
    // species.
    return {per_system ? b.n_structures : b.n_atoms, static_cast<std::int64_t>(species.size())};
}

void compute_featomic_atomic_composition(const StructureBatch& b, const std::vector<std::int32_t>& species,
                                         bool per_system, double* out, const ControlPtr& control) {
    validate_batch_offsets(b);
    validate_batch_species(b, species);
    control->reset(b.n_structures);
    const std::vector<std::int32_t> index = species_indices(b, species);
    const std::int64_t ns = static_cast<std::int64_t>(species.size());
    // With per_system, every atom of structure s adds 1 to row s in its species column; otherwise
    // each atom j gets a single 1 in its own row.
    std::fill(out, out + checked_mul(per_system ? b.n_structures : b.n_atoms, ns), 0.0);
    CancelLatch latch(control);
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) break;
        for (std::int64_t j = b.offsets[s]; j < b.offsets[s + 1]; ++j)
            out[(per_system ? s : j) * ns + index[j]] += 1.0;
        control->advance();
    }
    latch.throw_if_seen();
}

std::vector<std::int64_t> featomic_sorted_distances_shape(const StructureBatch& b,
                                                          const std::vector<std::int32_t>& species,
                                                          std::int32_t max_neighbors,
                                                          bool separate_neighbor_types) {
    const std::int64_t types = separate_neighbor_types ? static_cast<std::int64_t>(species.size()) : 1;
    return {b.n_atoms, checked_mul(max_neighbors, types)};
}

void compute_featomic_sorted_distances(const StructureBatch& b, const std::vector<std::int32_t>& species,
                                       double cutoff, std::int32_t max_neighbors,
                                       bool separate_neighbor_types, std::int32_t num_threads, double* out,
                                       const ControlPtr& control) {
    // Goes through FeatomicParameters to reuse its checks of species, cutoff and thread count.
    FeatomicParameters p;
    p.species = species;
    p.cutoff = cutoff;
    p.num_threads = num_threads;
    validate_featomic_parameters(p);
    validate_batch_offsets(b);
    validate_batch_species(b, species);
    if (max_neighbors <= 0) fail("max_neighbors must be positive");
    control->reset(b.n_structures);
    const std::vector<std::int32_t> index = species_indices(b, species);
    const std::size_t ns = species.size();
    const std::int64_t width = checked_mul(max_neighbors,
                                           separate_neighbor_types ? static_cast<std::int64_t>(ns) : 1);
    std::fill(out, out + checked_mul(b.n_atoms, width), 0.0);

    // One distance list per species, cleared for each centre but kept allocated across centres.
    std::vector<std::vector<double>> lists(ns);
    std::vector<double> pooled;
    CancelLatch latch(control);
    NeighborList nl;
    search_in_chunks(nl, b, control, latch, pair_search(cutoff, num_threads),
                     [&](std::int64_t first, std::int64_t last) {
                         for (std::int64_t s = first; s < last; ++s) {
                             if (latch.poll()) break;
                             for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) {
                                 for (std::vector<double>& list : lists) list.clear();
                                 for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
                                     // poll_every gets the entry's position within the row, so
                                     // very long rows are also checked partway through.
                                     if (latch.poll_every(e - nl.row_offsets[i])) break;
                                     if (is_own_zero_image(nl, i, e)) continue;
                                     lists[index[nl.neighbors[e]]].push_back(distance(nl, e));
                                 }
                                 // A row interrupted by cancellation is left unwritten and the
                                 // chunk ends.
                                 if (latch.seen()) break;
                                 double* row = out + i * width;
                                 // With separate_neighbor_types, species c fills the max_neighbors
                                 // columns starting at c max_neighbors; otherwise all lists are
                                 // pooled and sorted together.
                                 if (separate_neighbor_types) {
                                     for (std::size_t c = 0; c < ns; ++c)
                                         write_sorted(lists[c], cutoff, max_neighbors,
                                                      row + c * max_neighbors, latch);
                                 } else {
                                     pooled.clear();
                                     for (const std::vector<double>& list : lists)
                                         pooled.insert(pooled.end(), list.begin(), list.end());
                                     write_sorted(pooled, cutoff, max_neighbors, row, latch);
                                 }
                             }
                             if (latch.seen()) break;
                             control->advance();
                         }
                     });
    latch.throw_if_seen();
}

// Checks only the cutoff and offsets, not the species; the search gets a thread count of 0.
void compute_featomic_neighbor_list(const StructureBatch& b, double cutoff, bool full_neighbor_list,
                                    bool self_pairs, PairTable& table, const ControlPtr& control) {
    if (!positive_finite(cutoff)) fail("neighbor cutoff must be finite and positive");
    validate_batch_offsets(b);
    control->reset(b.n_structures);
    CancelLatch latch(control);
    NeighborList nl;
    search_in_chunks(
        nl, b, control, latch, pair_search(cutoff, 0), [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t s = first; s < last; ++s) {
                if (latch.poll()) throw CancelledError();
                for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i)
                    for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
                        if (latch.poll_every(e - nl.row_offsets[i])) throw CancelledError();
                        // self_pairs keeps the centre's zero-shift entry; a half list drops
                        // entries whose neighbor index is below the centre's.
                        if (!self_pairs && is_own_zero_image(nl, i, e)) continue;
                        if (!full_neighbor_list && nl.neighbors[e] < i) continue;
                        append_pair(table.rows, nl, i, e);
                    }
                // Appends where structure s ends, counted in rows of kPairRowWidth values.
                table.structure_offsets.push_back(static_cast<std::int64_t>(table.rows.size()) /
                                                  kPairRowWidth);
                control->advance();
            }
        });
    // Raises any cancellation still pending once the search has returned.
    if (latch.poll()) throw CancelledError();
}

// kPairRowWidth pair values, then (max_radial + 1)(max_angular + 1)^2 coefficients; max_radial 5
// with max_angular 3 adds 6 x 16 = 96.
std::int64_t featomic_by_pair_row_width(const FeatomicParameters& p) {
    const std::int64_t l = static_cast<std::int64_t>(p.max_angular) + 1;
    return checked_add(kPairRowWidth, checked_product(static_cast<std::int64_t>(p.max_radial) + 1, l, l));
}

void compute_featomic_spherical_by_pair(const StructureBatch& b, const FeatomicParameters& p,
                                        PairTable& table, const ControlPtr& control) {
    validate_featomic_parameters(p);
    validate_batch_offsets(b);
    validate_batch_species(b, p.species);
    control->reset(b.n_structures);
    // The whole list is searched at once and walked without filtering, so the centre's zero-shift
    // entry gets a row too.
    const NeighborList nl = search(b, p.cutoff, p.num_threads, control);
    // Built for this call only: no cache, freed at its end.
    const std::vector<GtoRadialBasis> bases = build_featomic_bases(p, p.cutoff);
    const std::int64_t width = featomic_by_pair_row_width(p);
    const std::int64_t entries = static_cast<std::int64_t>(nl.neighbors.size());
    // Each entry appends exactly width values, so on an empty table this reserve holds every row.
    table.rows.reserve(static_cast<std::size_t>(checked_mul(entries, width)));

    const std::int32_t max_l = p.max_angular;
    const std::size_t radial = static_cast<std::size_t>(p.max_radial) + 1;
    SphericalScratch scratch;
    CancelLatch latch(control);
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) throw CancelledError();
        for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i)
            for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
                // One centre may have millions of pairs under a cutoff far beyond the cell.
                if (latch.poll_every(e - nl.row_offsets[i])) throw CancelledError();
                const double r = distance(nl, e);
                const double f = featomic_cutoff_factor(r, p.cutoff);
                const std::size_t start = table.rows.size();
                append_pair(table.rows, nl, i, e);
                // Zero-fills the coefficients, so an entry whose cutoff factor is 0 keeps a row of
                // zeros and skips the expansion.
                table.rows.resize(start + static_cast<std::size_t>(width), 0.0);
                if (f == 0.0) continue;
                double* values = &table.rows[start + kPairRowWidth];
                real_spherical_harmonics(&nl.displacements[3 * e], max_l, scratch.harmonics,
                                         scratch.legendre);
                gto_radial_integrals(bases, scratch.radial, r, p.density_width);
                for (std::int32_t l = 0; l <= max_l; ++l) {
                    // Channel l's integrals start at l R; coefficient (l, m, n) goes to (l^2 + l +
                    // m) R + n, with lm major and n minor.
                    const double* radial_l = &scratch.radial[l * radial];
                    for (std::int32_t m = -l; m <= l; ++m) {
                        const std::size_t lm = static_cast<std::size_t>(l) * l + l + m;
                        const double y = scratch.harmonics[lm];
                        for (std::size_t n = 0; n < radial; ++n)
                            values[lm * radial + n] = (radial_l[n] * f) * y;
                    }
                }
                // Integrals that overflowed (tiny widths) would be returned as
                // inf or NaN; checked while the row is still in cache.
                check_featomic_values(values, static_cast<std::size_t>(width) - kPairRowWidth);
            }
        // These offsets count rows of width values, not the kPairRowWidth rows of the plain pair
        // table.
        table.structure_offsets.push_back(static_cast<std::int64_t>(table.rows.size()) / width);
        control->advance();
    }
    if (latch.poll()) throw CancelledError();
}

}  // namespace nimbrel
