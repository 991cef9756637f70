/*
 * Expands one centre's neighbour density into coefficients over a radial basis times real solid
 * harmonics, and keeps the caches and scratch that this work uses. soap_expand_centre runs the
 * steps in order. It gathers the centre's neighbour-list entries into workspace arrays, grouped by
 * channel. It then evaluates each entry's harmonics and weight. Finally it projects the entries
 * either through a polynomial grid quadrature or through Gto rows, adding the results into
 * ws.coefficients. Radial rows are memoised in SoapRadialCache tables keyed by the exact bits of r
 * or r^2. refresh_soap_radial_caches must align those tables with the call's basis before any
 * centre is expanded. Every stage polls the optional latch and returns early when it fires.
 */
#include "calculators/soap/soap_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "calculators/soap/soap_harmonics.hpp"
#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/scratch_growth.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {

// Distances at or below this count as sitting on the centre. The polynomial row then takes its
// closed r = 0 form, and the degree scales for l >= 1 become 0 instead of r^-l.
constexpr double kSmallDistance = 1e-14;
// A cache is emptied before a centre would take it past this many values
// (or rows), so a long run over ever new distances stays bounded in memory.
constexpr std::size_t kCacheValueBudget = std::size_t(1) << 22;
constexpr std::size_t kCacheRowCap = std::size_t(1) << 16;

// memcpy reads the double's bits without breaking aliasing rules. A key therefore matches only a
// bitwise-identical value, so a reused row is exactly the row a fresh computation would give for
// that distance.
std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The table index keeps only the low bits of the key, so the key's bits are scrambled first to
// make every bit count. Doubles such as 1.0 or 0.5 have all-zero low mantissa bits and would
// otherwise all start probing at the same slot.
std::uint64_t mix_bits(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Returns the smaller of the fixed row cap and the value budget divided by the row length, and
// never less than 1. For example, rows of 9 x 8 = 72 values give 4194304 / 72 = 58254 rows. Rows
// of 64 values give exactly 65536, where both limits meet. A zero row length falls back to the
// fixed cap.
std::size_t cache_row_cap(std::size_t row_length) {
    const std::size_t by_values = row_length ? kCacheValueBudget / row_length : kCacheRowCap;
    return std::max<std::size_t>(1, std::min(kCacheRowCap, by_values));
}

// Empties a cache that the coming `entries` rows could push past its cap; done
// only between centres, so no row a centre uses disappears under it.
void bound_cache(SoapRadialCache& cache, std::size_t entries) {
    // The test assumes the worst case, in which every coming entry is a new distance. clear keeps
    // the allocated rows and tables, so a cache that is often emptied does not reallocate each
    // time.
    if (cache.count + entries > cache_row_cap(cache.row_length)) cache.clear();
}

// Brings a cache to the basis of this call: rows computed under another
// basis, or of another length, are dropped. The key finds a mismatch
// cheaply; on a match the full parameters decide.
void refresh_cache(SoapRadialCache& cache, std::uint64_t key, const std::vector<std::uint64_t>& params,
                   std::size_t row_length) {
    // The key comparison comes first and short-circuits in the common case. The parameter vectors
    // are compared only when the key and the row length agree. release rather than clear is used,
    // because the row length may change and the old storage would be sized for the wrong rows.
    if (cache.rows_key != key || cache.row_length != row_length || cache.rows_params != params) {
        cache.release();
        cache.row_length = row_length;
        cache.rows_key = key;
        cache.rows_params = params;
    }
}

double entry_weight(const SoapOptions& o, double r, bool is_self) {
    double w = 1.0;
    if (o.weighting_has_function) {
        const double x = r / o.weighting_r0;
        switch (o.weighting_function) {
            case kSoapWeightPoly:
                if (r > o.weighting_r0) {
                    w = 0.0;
                } else {
                    // (1 - x)^2 (1 + 2x) is never negative, but its rounded
                    // expanded form can dip below zero right at x = 1.
                    const double base = std::max(0.0, 1.0 + 2.0 * (x * x * x) - 3.0 * (x * x));
                    w = o.weighting_c * std::pow(base, o.weighting_m);
                }
                break;
            case kSoapWeightPow: w = o.weighting_c / (o.weighting_d + std::pow(x, o.weighting_m)); break;
            case kSoapWeightExp: w = o.weighting_c / (o.weighting_d + std::exp(-x)); break;
            default: throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    // Applied after the function, so w0 replaces whatever the function gave. It also applies when
    // no function is set, but only to the centre's own entry.
    if (is_self && o.weighting_has_w0) w = o.weighting_w0;
    return w;
}

}  // namespace

// Linear probing from the mixed key, stopping at the first empty slot. The loop always ends,
// because insert keeps at most half the slots in use. An unallocated table answers -1 without
// probing.
std::int32_t SoapRadialCache::find(std::uint64_t bits) const {
    if (slots.empty()) return -1;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t h = mix_bits(bits) & mask;; h = (h + 1) & mask) {
        const std::int32_t s = slots[h];
        if (s < 0) return -1;
        if (keys[h] == bits) return s;
    }
}

std::int32_t SoapRadialCache::insert(std::uint64_t bits) {
    // The table grows when the load would pass one half. With 64 slots, the 32nd row still fits,
    // since (31 + 1) * 2 = 64. The 33rd row gives 66 > 64 and doubles the table to 128 slots.
    // Capacities start at 64 and double, so they stay powers of two, as the masks require.
    if ((count + 1) * 2 > slots.size()) {
        const std::size_t capacity = std::max<std::size_t>(64, slots.size() * 2);
        std::vector<std::uint64_t> old_keys;
        std::vector<std::int32_t> old_slots;
        old_keys.swap(keys);
        old_slots.swap(slots);
        keys.assign(capacity, 0);
        slots.assign(capacity, -1);
        // Each old key is probed again into the larger table. Row numbers travel with their keys,
        // so the rows array is untouched by the rehash.
        for (std::size_t h = 0; h < old_slots.size(); ++h) {
            if (old_slots[h] < 0) continue;
            std::size_t p = mix_bits(old_keys[h]) & (capacity - 1);
            while (slots[p] >= 0) p = (p + 1) & (capacity - 1);
            keys[p] = old_keys[h];
            slots[p] = old_slots[h];
        }
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t h = mix_bits(bits) & mask;
    while (slots[h] >= 0) h = (h + 1) & mask;
    // The new row's number is the count before the increment. Slots store int32 values, so the
    // count is range-checked on the way in.
    const std::int32_t r = checked_int32(static_cast<std::int64_t>(count));
    keys[h] = bits;
    slots[h] = r;
    ++count;
    // The rows array grows independently of the slot table, doubling from 16 rows. Only the count
    // - 1 rows already filled are copied, and the new row is left for the caller to write. Any
    // pointer taken from row() before this point no longer points into the live array afterwards.
    if (count > row_capacity) {
        const std::size_t capacity = std::max<std::size_t>(16, row_capacity * 2);
        std::unique_ptr<double[]> grown(new double[checked_mul(static_cast<std::int64_t>(capacity),
                                                               static_cast<std::int64_t>(row_length))]);
        if (rows) std::memcpy(grown.get(), rows.get(), sizeof(double) * (count - 1) * row_length);
        rows = std::move(grown);
        row_capacity = capacity;
    }
    return r;
}

// Only the slots are reset. The stale keys stay but can't be reached, because find stops at the
// first -1 slot. The rows storage, row_length and basis key are kept for reuse under the same
// basis.
void SoapRadialCache::clear() {
    std::fill(slots.begin(), slots.end(), -1);
    count = 0;
}

// Swapping with empty vectors frees their capacity, which resizing to zero would keep. The basis
// fields are left as they are, and refresh_cache overwrites them right after.
void SoapRadialCache::release() {
    std::vector<std::uint64_t>().swap(keys);
    std::vector<std::int32_t>().swap(slots);
    rows.reset();
    row_capacity = 0;
    count = 0;
}

// Sizes the buffers whose shape depends only on the options, with nlm = (L+1)^2. The buffers that
// depend on a centre's entry count grow later, per centre, through grow_scratch. The polynomial
// basis needs a per-channel, per-lm grid accumulator. The Gto basis needs room for the
// per-exponent exponentials.
void resize_soap_workspace(SoapWorkspace& ws, const SoapOptions& o, bool outer_average) {
    const std::int64_t l1 = std::int64_t(o.l_max) + 1;
    const std::int64_t nlm = checked_mul(l1, l1);
    const std::int64_t n = o.n_max;
    const std::int64_t s = static_cast<std::int64_t>(o.species.size());
    const std::int64_t c = soap_channel_count(o);
    ws.centre_harmonics.resize(nlm);
    ws.legendre_scratch.resize(nlm);
    ws.m_sums.resize(checked_mul(2 * l1 + 1, n));
    ws.mixed_sums.resize(checked_mul(2 * l1 + 1, n));
    // At least two starts and one fill slot, even with no species. The single-channel path always
    // writes channel_starts[0] and channel_starts[1].
    ws.channel_starts.resize(std::max<std::int64_t>(s, 1) + 1);
    ws.channel_fill.resize(std::max<std::int64_t>(s, 1));
    ws.coefficients.resize(checked_product(c, n, nlm));
    if (o.compression == kSoapSpeciesVsSum) ws.species_sum.resize(checked_mul(n, nlm));
    if (o.radial_basis == kSoapPolynomial) {
        const std::int64_t g = static_cast<std::int64_t>(o.radial_grid.size());
        ws.poly_accumulator.resize(checked_product(nlm, c, g));
        ws.radial_sums.resize(n);
        ws.exp_scratch.resize(g);
    } else {
        ws.exp_scratch.resize(checked_mul(l1, n));
    }
    // A spectrum row is needed only when the caller averages the rows outside the expansion.
    if (outer_average) ws.spectrum_row.resize(soap_feature_count(o));
}

// Only the cache this call will read is refreshed. The Gto cache is touched only when
// soap_gto_cached says the call uses it. This must run before any centre is expanded, so that no
// row from an earlier basis is returned.
void refresh_soap_radial_caches(SoapWorkspace& ws, const SoapOptions& o, const SoapBasisTables& t,
                                bool inner_average) {
    const std::size_t l1 = static_cast<std::size_t>(o.l_max) + 1;
    if (o.radial_basis == kSoapPolynomial)
        refresh_cache(ws.poly_cache, t.poly_cache_key, t.poly_cache_params, l1 * o.radial_grid.size());
    else if (soap_gto_cached(o, inner_average))
        refresh_cache(ws.gto_cache, t.gto_cache_key, t.gto_cache_params,
                      l1 * static_cast<std::size_t>(o.n_max));
}

// Each distinct exponent is exponentiated once. Every row value is then its coefficient times the
// exponential of its exponent, found through gto_exponent_slot. The row length is the number of
// coefficients, and e must hold one value per distinct exponent.
void soap_gto_radial_row(const SoapBasisTables& t, double r2, double* row, double* e) {
    const std::size_t unique = t.gto_unique_exponents.size();
    for (std::size_t u = 0; u < unique; ++u) e[u] = std::exp(-t.gto_unique_exponents[u] * r2);
    const std::size_t count = t.gto_coefficients.size();
    for (std::size_t q = 0; q < count; ++q) row[q] = t.gto_coefficients[q] * e[t.gto_exponent_slot[q]];
}

void soap_poly_radial_row(const SoapOptions& o, double r, double* row, double* f) {
    using simd::load2;
    using simd::store2;
    using simd::v2d;
    const std::size_t g_count = o.radial_grid.size();
    const std::int32_t lmax = o.l_max;
    // The row is l-major: the value for degree l at grid point k sits at row[l * G + k]. f holds
    // the per-point factor 1 / (4 x r r_k) that the recursion reuses at every degree.
    const double x = 1.0 / (2.0 * o.sigma * o.sigma);
    // At the centre only degree 0 survives, and its value is the Gaussian at the grid point. All
    // higher degrees are zeroed. Row 0 is written point by point below.
    if (r <= kSmallDistance) {
        std::fill(row + g_count, row + (static_cast<std::size_t>(lmax) + 1) * g_count, 0.0);
        for (std::size_t k = 0; k < g_count; ++k) {
            const double rk = o.radial_grid[k];
            row[k] = std::exp(-x * (rk * rk));
        }
        return;
    }
    double* q0 = row;
    double* q1 = row + g_count;
    bool huge_f = false;
    for (std::size_t k = 0; k < g_count; ++k) {
        const double rk = o.radial_grid[k];
        const double dm = rk - r, dp = r + rk;
        const double em = std::exp(-x * (dm * dm));
        const double ep = std::exp(-x * (dp * dp));
        const double fk = 0.25 / (rk * x * r);
        // A point at 0 (or so close that f overflows) carries no quadrature
        // weight; it contributes nothing rather than 0 x NaN.
        if (rk == 0.0 || !std::isfinite(fk)) {
            f[k] = 0.0;
            q0[k] = 0.0;
            if (lmax >= 1) q1[k] = 0.0;
            continue;
        }
        // a0 and a1 seed the two lowest degrees from the two Gaussians. Each higher degree follows
        // from these without calling exp again.
        const double a0 = (em - ep) * fk;
        const double a1 = (em + ep - 2.0 * a0) * fk;
        // The flag is raised only for points that are kept. It decides whether the final scan over
        // all columns is needed.
        huge_f = huge_f || fk > 1e100;
        // When a1 overflows, the point is dropped at every degree. The recursion would otherwise
        // carry the overflow upward.
        if (lmax >= 1 && !std::isfinite(a1)) {
            f[k] = 0.0;
            q0[k] = 0.0;
            q1[k] = 0.0;
            continue;
        }
        f[k] = fk;
        q0[k] = a0;
        if (lmax >= 1) q1[k] = a1;
    }
    // The recursion runs along l; the grid points are independent lanes.
    const v2d zero = {0.0, 0.0};
    // Degree l is built from degrees l - 2 and l - 1 as a - (4l - 2) f b. For example, degree 2
    // uses the factor 6. Results are clamped at 0, so cancellation never leaves a negative value.
    // A NaN also becomes 0 in both forms: the vector select keeps zero when the comparison fails,
    // and std::max(0.0, NaN) returns 0.0. With lmax below 2 the loop does not run.
    for (std::int32_t l = 2; l <= lmax; ++l) {
        const double c = 4.0 * l - 2.0;
        const v2d vc = {c, c};
        const double* a = row + (l - 2) * g_count;
        const double* b = row + (l - 1) * g_count;
        double* out = row + l * g_count;
        std::size_t k = 0;
        for (; k + 2 <= g_count; k += 2) {
            const v2d v = load2(a + k) - (vc * load2(f + k)) * load2(b + k);
            store2(out + k, zero < v ? v : zero);
        }
        for (; k < g_count; ++k) out[k] = std::max(0.0, a[k] - c * f[k] * b[k]);
    }
    // Only a huge f (a point next to 0, or an extreme sigma) can overflow the
    // recursion; such a point is dropped like a point at 0.
    if (!huge_f) return;
    // Checks each grid point's column across all degrees. A column with any non-finite value is
    // zeroed whole, so that point contributes nothing at any degree.
    for (std::size_t k = 0; k < g_count; ++k) {
        bool finite = true;
        for (std::int32_t l = 0; l <= lmax; ++l) finite = finite && std::isfinite(row[l * g_count + k]);
        if (!finite)
            for (std::int32_t l = 0; l <= lmax; ++l) row[l * g_count + k] = 0.0;
    }
}

namespace {

// Whether the centre's passes stop here: every pass over the entries reads
// the latch at every kStride-th entry, and the projection once per degree.
inline bool stopped(const SoapExpansionInput& in, std::size_t step) {
    return in.latch && in.latch->poll_every(static_cast<std::int64_t>(step));
}
inline bool stopped(const SoapExpansionInput& in) { return in.latch && in.latch->poll(); }

// The shapes every step of one centre's expansion shares.
struct CentreShape {
    std::int32_t lmax;
    std::size_t l1, nlm, n, channels;
};

// Zeroes the coefficients, sizes the per-entry fields to the centre's E
// entries and stores them in channel order (one channel in list order, or a
// stable counting sort by species) with their displacement, distance and
// self flag. Returns E.
std::size_t gather_centre_entries(const SoapExpansionInput& in, std::int64_t a, const CentreShape& cs,
                                  SoapWorkspace& ws) {
    const SoapOptions& o = *in.options;
    const NeighborList& nl = *in.list;
    const std::size_t n_species = o.species.size();

    // Zeroing happens before any early return, because both projections only add into the
    // coefficients with +=.
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);
    const std::int64_t p0 = nl.row_offsets[a];
    // Entries of centre a occupy neighbour-list positions row_offsets[a] up to row_offsets[a+1].
    const std::size_t e_count = static_cast<std::size_t>(nl.row_offsets[a + 1] - p0);
    const auto stop = [&] { return stopped(in); };
    const std::int64_t harmonic_count = checked_mul(static_cast<std::int64_t>(e_count),
                                                    static_cast<std::int64_t>(cs.nlm));
    // If growth is interrupted, the arrays are left unfilled. The caller checks the latch right
    // after this call and stops there.
    if (!grow_scratch(ws.entry_source, e_count, stop) || !grow_scratch(ws.neighbor_dx, e_count, stop) ||
        !grow_scratch(ws.neighbor_dy, e_count, stop) || !grow_scratch(ws.neighbor_dz, e_count, stop) ||
        !grow_scratch(ws.neighbor_r2, e_count, stop) || !grow_scratch(ws.neighbor_r, e_count, stop) ||
        !grow_scratch(ws.neighbor_is_self, e_count, stop) ||
        !grow_scratch(ws.neighbor_species, e_count, stop) ||
        !grow_scratch(ws.entry_weights, e_count, stop) || !grow_scratch(ws.entry_rows, e_count, stop) ||
        !grow_scratch(ws.neighbor_harmonics, static_cast<std::size_t>(harmonic_count), stop) ||
        !grow_scratch(ws.entry_row_ptrs, e_count, stop))
        return e_count;

    // atom_species is indexed relative to first_atom, so every neighbour must lie in the atom
    // range the caller supplied.
    auto species_of = [&](std::int64_t p) { return in.atom_species[nl.neighbors[p] - in.first_atom]; };

    // Entries are grouped by species only when there are at least two species and they are not
    // summed into one channel. For example, entries of species 1, 0, 1 give counts [1, 2] and
    // starts [0, 1, 3]. The sort then places entry 1 at position 0 and entries 0 and 2 at
    // positions 1 and 2, which keeps the list order within each species.
    const bool grouped = n_species >= 2 && o.compression != kSoapSpeciesSum;
    if (grouped) {
        std::fill(ws.channel_fill.begin(), ws.channel_fill.end(), 0);
        for (std::size_t e = 0; e < e_count; ++e) ++ws.channel_fill[species_of(p0 + e)];
        ws.channel_starts[0] = 0;
        for (std::size_t s = 0; s < n_species; ++s) {
            ws.channel_starts[s + 1] = ws.channel_starts[s] + ws.channel_fill[s];
            // channel_fill is reused as each channel's write cursor, starting at that channel's
            // first position.
            ws.channel_fill[s] = ws.channel_starts[s];
        }
        for (std::size_t e = 0; e < e_count; ++e)
            ws.entry_source[ws.channel_fill[species_of(p0 + e)]++] = p0 + e;
    } else {
        ws.channel_starts[0] = 0;
        ws.channel_starts[1] = e_count;
        for (std::size_t e = 0; e < e_count; ++e) ws.entry_source[e] = p0 + e;
    }
    // Without shifts, no entry is flagged as the centre itself, so w0 is never applied.
    const bool with_shifts = !nl.shifts.empty();
    for (std::size_t q = 0; q < e_count; ++q) {
        if (stopped(in, q)) return e_count;
        const std::int64_t p = ws.entry_source[q];
        const double* d = &nl.displacements[3 * p];
        ws.neighbor_dx[q] = d[0];
        ws.neighbor_dy[q] = d[1];
        ws.neighbor_dz[q] = d[2];
        ws.neighbor_r2[q] = nl.squared_distances[p];
        ws.neighbor_r[q] = std::sqrt(ws.neighbor_r2[q]);
        const std::int32_t* sh = with_shifts ? &nl.shifts[3 * p] : nullptr;
        // An entry is the centre itself only when it is the same atom with a zero periodic shift.
        // A periodic image of the centre keeps the function's weight.
        ws.neighbor_is_self[q] = sh && nl.neighbors[p] == a && sh[0] == 0 && sh[1] == 0 && sh[2] == 0;
        ws.neighbor_species[q] = species_of(p);
    }
    return e_count;
}

// Solid harmonics of every entry, two entries at a time in the vector lanes
// (each lane bitwise the scalar evaluation), the odd one alone.
void entry_harmonics(const SoapExpansionInput& in, const SoapBasisTables& t, const CentreShape& cs,
                     std::size_t e_count, SoapWorkspace& ws) {
    const double* norms = t.harmonic_norms.data();
    double* harm = ws.neighbor_harmonics.data();
    // The polynomial form is chosen for l_max <= 6, the same cut soap_solid_harmonics uses for the
    // last, unpaired entry. Every entry of a centre is therefore evaluated by the same formula.
    const bool polynomial = cs.lmax <= 6;
    std::size_t q = 0;
    for (; q + 2 <= e_count; q += 2) {
        if (stopped(in, q)) return;
        const double *x = &ws.neighbor_dx[q], *y = &ws.neighbor_dy[q], *z = &ws.neighbor_dz[q];
        double* out0 = harm + q * cs.nlm;
        double* out1 = out0 + cs.nlm;
        if (polynomial)
            soap_solid_harmonics_polynomial_pair(x, y, z, cs.lmax, norms, out0, out1);
        else
            soap_solid_harmonics_spherical_pair(x, y, z, cs.lmax, norms, out0, out1);
    }
    // Runs at most once, for an odd entry count. It uses the workspace's Legendre scratch of
    // (L+1)^2 values.
    for (; q < e_count; ++q)
        soap_solid_harmonics(ws.neighbor_dx[q], ws.neighbor_dy[q], ws.neighbor_dz[q], cs.lmax, norms,
                             harm + q * cs.nlm, ws.legendre_scratch.data());
}

void entry_weights(const SoapExpansionInput& in, std::size_t e_count, SoapWorkspace& ws) {
    const SoapOptions& o = *in.options;
    for (std::size_t q = 0; q < e_count; ++q) {
        if (stopped(in, q)) return;
        const double weight = entry_weight(o, ws.neighbor_r[q], ws.neighbor_is_self[q]);
        // w0 replaces only the centre's own weight: another atom on top of the
        // centre still meets c / (0 + 0) and would turn the whole row into NaN.
        if (!std::isfinite(weight))
            throw std::invalid_argument("SOAP weighting is infinite for an atom at its centre's position");
        // The final weight multiplies the weighting function's value by the weight of the
        // neighbour's species.
        ws.entry_weights[q] = weight * o.species_weights[ws.neighbor_species[q]];
    }
}

// acc[c][lm][g] = sum over the channel's entries, in stored order, of
// (q_l(r_j, r_g) * R_lm(d_j)) * t_l(j), t_l = (4 pi w_j) r_j^-l; then
// c[i][lm] += sum over g in order of projection[g][i] * acc[lm][g].
void project_polynomial(const SoapExpansionInput& in, const SoapBasisTables& t, const CentreShape& cs,
                        std::size_t e_count, SoapWorkspace& ws) {
    const SoapOptions& o = *in.options;
    using simd::add_scaled;
    using simd::sum_scaled_rows;
    const std::size_t l1 = cs.l1, nlm = cs.nlm, n = cs.n;
    const std::size_t g_count = o.radial_grid.size();
    const double* w = ws.entry_weights.data();
    SoapRadialCache& cache = ws.poly_cache;
    // Bounding happens before any row is inserted, so every row this centre inserts or finds
    // survives until its projection is finished.
    bound_cache(cache, e_count);
    const std::int64_t scale_count = checked_mul(static_cast<std::int64_t>(e_count),
                                                 static_cast<std::int64_t>(l1));
    if (!grow_scratch(ws.degree_scales, static_cast<std::size_t>(scale_count), [&] { return stopped(in); }))
        return;
    double* scales = ws.degree_scales.data();
    for (std::size_t q = 0; q < e_count; ++q) {
        if (stopped(in, q)) return;
        const double r = ws.neighbor_r[q];
        const std::uint64_t key = bits_of(r);
        std::int32_t row_no = cache.find(key);
        if (row_no < 0) {
            row_no = cache.insert(key);
            soap_poly_radial_row(o, r, cache.row(row_no), ws.exp_scratch.data());
        }
        ws.entry_rows[q] = row_no;
        double* tq = scales + q * l1;
        const double four_pi_w = kFourPi * w[q];
        const bool at_centre = r <= kSmallDistance;
        tq[0] = four_pi_w;
        // t_l = 4 pi w r^-l for l >= 1. At the centre these scales are set to 0, so r^-l can never
        // be infinite and multiply a harmonic.
        for (std::int32_t l = 1; l <= cs.lmax; ++l) tq[l] = at_centre ? 0.0 : four_pi_w * std::pow(r, -l);
    }
    // Row pointers only once every row is in: an insertion may move the rows.
    const double** row_ptrs = ws.entry_row_ptrs.data();
    for (std::size_t q = 0; q < e_count; ++q) row_ptrs[q] = cache.row(ws.entry_rows[q]);
    const double* harm = ws.neighbor_harmonics.data();
    double* coeff = ws.coefficients.data();
    double* sums = ws.radial_sums.data();
    // For each channel, degree and lm, the grid accumulator sums each entry's degree-l row,
    // starting at offset l * G. Each row is scaled by the entry's harmonic, read at stride nlm,
    // and by its t_l, read at stride l1. The grid values are then projected onto the n radial
    // functions through poly_projection.
    for (std::size_t c = 0; c < cs.channels; ++c) {
        const std::size_t q_begin = ws.channel_starts[c], q_end = ws.channel_starts[c + 1];
        if (q_begin == q_end) continue;
        for (std::int32_t l = 0; l <= cs.lmax; ++l) {
            if (stopped(in)) return;
            for (std::size_t lm = static_cast<std::size_t>(l * l);
                 lm <= static_cast<std::size_t>(l * l + 2 * l); ++lm) {
                double* acc = &ws.poly_accumulator[(c * nlm + lm) * g_count];
                sum_scaled_rows(acc, row_ptrs + q_begin, l * g_count, harm + q_begin * nlm + lm, nlm,
                                scales + q_begin * l1 + l, l1, q_end - q_begin, g_count);
                std::fill(sums, sums + n, 0.0);
                for (std::size_t g = 0; g < g_count; ++g)
                    add_scaled(sums, &t.poly_projection[g * n], acc[g], n);
                // The result is added into the coefficient layout (channel * n + i) * nlm + lm.
                for (std::size_t i = 0; i < n; ++i) coeff[(c * n + i) * nlm + lm] += sums[i];
            }
        }
    }
}

// A radial row of (L+1) x n Gto values per entry, from the cache keyed by r^2
// or computed for this centre alone.
void gto_entry_rows(const SoapExpansionInput& in, const SoapBasisTables& t, bool cached,
                    const CentreShape& cs, std::size_t e_count, SoapWorkspace& ws) {
    const double** row_ptrs = ws.entry_row_ptrs.data();
    // Cached rows are keyed by the bits of r^2, since the Gto row is a function of r^2.
    if (cached) {
        SoapRadialCache& cache = ws.gto_cache;
        bound_cache(cache, e_count);
        for (std::size_t q = 0; q < e_count; ++q) {
            if (stopped(in, q)) return;
            const std::uint64_t key = bits_of(ws.neighbor_r2[q]);
            std::int32_t row_no = cache.find(key);
            if (row_no < 0) {
                row_no = cache.insert(key);
                soap_gto_radial_row(t, ws.neighbor_r2[q], cache.row(row_no), ws.exp_scratch.data());
            }
            ws.entry_rows[q] = row_no;
        }
        // Pointers are taken only after the loop, because an insertion may move the rows array.
        for (std::size_t q = 0; q < e_count; ++q) row_ptrs[q] = cache.row(ws.entry_rows[q]);
        return;
    }
    // Uncached rows go into per-centre scratch of (L+1) * n values per entry. They are recomputed
    // for every centre.
    const std::size_t row_length = cs.l1 * cs.n;
    const std::int64_t radial_count = checked_mul(static_cast<std::int64_t>(e_count),
                                                  static_cast<std::int64_t>(row_length));
    if (!grow_scratch(ws.neighbor_gto_radial, static_cast<std::size_t>(radial_count),
                      [&] { return stopped(in); }))
        return;
    for (std::size_t q = 0; q < e_count; ++q) {
        if (stopped(in, q)) return;
        double* row = &ws.neighbor_gto_radial[q * row_length];
        soap_gto_radial_row(t, ws.neighbor_r2[q], row, ws.exp_scratch.data());
        row_ptrs[q] = row;
    }
}

// The sums of simd::sum_scaled_rows for two harmonics a[q*stride] and
// a[q*stride + 1] against the same rows, each output still summed over q in
// order; one pass reads each radial row once for both. Meant for rows of
// fewer than 8 values: wider ones keep eight sums of one harmonic in the
// registers, which the two-harmonic form would overflow.
void sum_scaled_rows_two(double* __restrict out0, double* __restrict out1, const double* const* rows,
                         std::size_t offset, const double* a, std::size_t a_stride, const double* b,
                         std::size_t count, std::size_t width) {
    using simd::load2;
    using simd::store2;
    using simd::v2d;
    std::size_t v = 0;
    // Blocks of four output values share one pass over the entries, then a block of two, then
    // single values. Each block keeps its four or two running sums per harmonic in vector lanes.
    for (; v + 4 <= width; v += 4) {
        v2d s0 = {0.0, 0.0}, s1 = s0, t0 = s0, t1 = s0;
        for (std::size_t q = 0; q < count; ++q) {
            const double* x = rows[q] + offset + v;
            const v2d x0 = load2(x), x1 = load2(x + 2);
            const double* aq = a + q * a_stride;
            const v2d va = {aq[0], aq[0]}, vc = {aq[1], aq[1]}, vb = {b[q], b[q]};
            s0 = s0 + (x0 * va) * vb;
            s1 = s1 + (x1 * va) * vb;
            t0 = t0 + (x0 * vc) * vb;
            t1 = t1 + (x1 * vc) * vb;
        }
        store2(out0 + v, s0);
        store2(out0 + v + 2, s1);
        store2(out1 + v, t0);
        store2(out1 + v + 2, t1);
    }
    for (; v + 2 <= width; v += 2) {
        v2d s0 = {0.0, 0.0}, t0 = s0;
        for (std::size_t q = 0; q < count; ++q) {
            const v2d x0 = load2(rows[q] + offset + v);
            const double* aq = a + q * a_stride;
            const v2d va = {aq[0], aq[0]}, vc = {aq[1], aq[1]}, vb = {b[q], b[q]};
            s0 = s0 + (x0 * va) * vb;
            t0 = t0 + (x0 * vc) * vb;
        }
        store2(out0 + v, s0);
        store2(out1 + v, t0);
    }
    for (; v < width; ++v) {
        double s = 0.0, t = 0.0;
        for (std::size_t q = 0; q < count; ++q) {
            const double x = rows[q][offset + v];
            const double* aq = a + q * a_stride;
            s += (x * aq[0]) * b[q];
            t += (x * aq[1]) * b[q];
        }
        out0[v] = s;
        out1[v] = t;
    }
}

// m_sums[k*n + i] = sum over the channel's entries, in stored order, of
// (g_li(j) * R_{l^2+k}(d_j)) * w_j; then, primitive by primitive,
// c[i'][l^2+k] += (prefactor * beta_l[i'][i]) * m_sums[k*n + i].
void project_gto(const SoapExpansionInput& in, const SoapBasisTables& t, const CentreShape& cs,
                 SoapWorkspace& ws) {
    using simd::add_scaled;
    using simd::sum_scaled_rows;
    const std::size_t nlm = cs.nlm, n = cs.n;
    const double* harm = ws.neighbor_harmonics.data();
    const double* w = ws.entry_weights.data();
    const double* const* row_ptrs = ws.entry_row_ptrs.data();
    double* coeff = ws.coefficients.data();
    double* msum = ws.m_sums.data();
    double* mixed = ws.mixed_sums.data();
    for (std::size_t c = 0; c < cs.channels; ++c) {
        const std::size_t q_begin = ws.channel_starts[c], q_end = ws.channel_starts[c + 1];
        if (q_begin == q_end) continue;
        for (std::int32_t l = 0; l <= cs.lmax; ++l) {
            if (stopped(in)) return;
            const std::size_t nk = static_cast<std::size_t>(2 * l + 1),
                              l2 = static_cast<std::size_t>(l * l);
            const double* h = harm + q_begin * nlm + l2;
            std::size_t k = 0;
            // With fewer than 8 radial functions, orders are taken in pairs. For example, degree 2
            // has 5 orders: k = 0,1 and k = 2,3 go through the pair form, and k = 4 goes alone
            // below.
            if (n < 8)
                for (; k + 2 <= nk; k += 2)
                    sum_scaled_rows_two(msum + k * n, msum + (k + 1) * n, row_ptrs + q_begin, l * n, h + k,
                                        nlm, w + q_begin, q_end - q_begin, n);
            for (; k < nk; ++k)
                sum_scaled_rows(msum + k * n, row_ptrs + q_begin, l * n, h + k, nlm, w + q_begin, 1,
                                q_end - q_begin, n);
            // mixed[k*n + i'] = sum over i in order of mixing[l][i][i'] * m_sums[k*n + i]
            std::fill(mixed, mixed + nk * n, 0.0);
            // Each primitive i adds its row of gto_mixing[l] into every order's mixed sums. This
            // turns the per-primitive sums into the n output functions of degree l.
            for (std::size_t i = 0; i < n; ++i) {
                const double* mix = &t.gto_mixing[(l * n + i) * n];
                for (std::size_t k = 0; k < nk; ++k) add_scaled(mixed + k * n, mix, msum[k * n + i], n);
            }
            for (std::size_t ip = 0; ip < n; ++ip) {
                double* dst = coeff + (c * n + ip) * nlm + l2;
                for (std::size_t k = 0; k < nk; ++k) dst[k] += mixed[k * n + ip];
            }
        }
    }
}

}  // namespace

// Fills ws.coefficients for centre a. The stages must run in this order: the harmonics and weights
// read the arrays that gathering fills, and the projections read the harmonics, weights and radial
// rows. The polynomial basis finishes inside project_polynomial. The Gto basis builds its rows
// first and then projects them.
void soap_expand_centre(const SoapExpansionInput& in, std::int64_t a, SoapWorkspace& ws) {
    const SoapOptions& o = *in.options;
    const SoapBasisTables& t = *in.tables;
    CentreShape cs;
    cs.lmax = o.l_max;
    cs.l1 = static_cast<std::size_t>(cs.lmax) + 1;
    cs.nlm = cs.l1 * cs.l1;
    cs.n = static_cast<std::size_t>(o.n_max);
    cs.channels = static_cast<std::size_t>(in.channels);

    const std::size_t e_count = gather_centre_entries(in, a, cs, ws);
    // Each stage returns silently when the latch fires, so the check after it keeps the next stage
    // from reading arrays that were left partly filled.
    if (stopped(in)) return;
    entry_harmonics(in, t, cs, e_count, ws);
    if (stopped(in)) return;
    entry_weights(in, e_count, ws);
    if (stopped(in)) return;
    if (o.radial_basis == kSoapPolynomial) {
        project_polynomial(in, t, cs, e_count, ws);
        return;
    }
    // Whether the Gto rows are cached is decided from the options and the call's inner_average
    // flag, the same test refresh_soap_radial_caches applies.
    gto_entry_rows(in, t, soap_gto_cached(o, in.inner_average), cs, e_count, ws);
    if (stopped(in)) return;
    project_gto(in, t, cs, ws);
}

}  // namespace nimbrel
