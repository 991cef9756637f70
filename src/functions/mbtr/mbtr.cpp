#include "functions/mbtr/mbtr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/neighbor_list.hpp"
#include "functions/mbtr/mbtr_kernels.hpp"

namespace nimbrel {

namespace {

bool is_two_body(std::int32_t geometry) {
    return geometry == kMbtrDistance || geometry == kMbtrInverseDistance;
}

bool is_three_body(std::int32_t geometry) { return geometry == kMbtrAngle || geometry == kMbtrCosine; }

// Work a structure may ask for before the run is refused: pair terms, or
// pairs of pair terms for the angles. Past it a call would run for hours
// without a cancel point, or exhaust memory in the pair list.
constexpr double kTermLimit = 2147483648.0;  // 2^31

// A cutoff far beyond the cell (the grid_max fallback of an angle grid is in
// degrees, not lengths) is refused before the search, from the number of
// neighbours a uniform density of the structure's atoms gives.
void check_search_size(const StructureBatch& b, const MbtrParameters& p, double cutoff) {
    if (!(cutoff > 0.0 && cutoff < std::numeric_limits<double>::infinity())) return;
    const double ball = 4.0 / 3.0 * kPi * cutoff * cutoff * cutoff;
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        const double count = static_cast<double>(b.offsets[s + 1] - b.offsets[s]);
        if (count == 0.0) continue;
        const double volume = std::fabs(cell_determinant(b.cells + 9 * s));
        const double neighbours = count * ball / volume + 1.0;
        const double terms = is_three_body(p.geometry) ? count * neighbours * neighbours * 0.5
                                                       : count * neighbours;
        if (!(terms < kTermLimit)) fail("neighbor search is too large for this cell and cutoff");
    }
}

// The weight of a term whose distances are all `d` (the neighbours of an
// angle on opposite sides).
double term_weight(const MbtrParameters& p, double d) {
    if (p.geometry == kMbtrAtomicNumber) return 1.0;
    return is_two_body(p.geometry) ? mbtr_two_body_weight(p, d) : mbtr_three_body_weight(p, d, d, d + d);
}

// Every weighting is monotonic in the distances, so the shortest term that
// counts (distances just above 1e-12) and the longest the search returns
// bound what the weights can be.
constexpr double kShortestTerm = 1.0000000000000002e-12;  // the double after 1e-12

// Whether some value the geometry can produce lies inside the binning
// bounds; where none does, every row stays zero whatever the weights are.
bool some_value_binned(const MbtrParameters& p, const MbtrGrid& g, double cutoff) {
    const double below = g.skip_below, above = g.skip_above;
    auto reaches = [&](double lo, double hi) { return !(hi < below) && !(lo > above); };
    switch (p.geometry) {
        case kMbtrAtomicNumber:
            for (std::int32_t z : p.species)
                if (reaches(z, z)) return true;
            return false;
        case kMbtrDistance: return reaches(kShortestTerm, cutoff);
        case kMbtrInverseDistance: return reaches(1.0 / cutoff, 1.0 / kShortestTerm);
        case kMbtrAngle: return reaches(0.0, 180.0);
        default: return reaches(-1.0, 1.0);
    }
}

// The grid and widths: a cell receives at most the mass of a Gaussian centred
// in it, over the cell width. Where the cells have no width or that peak
// overflows (a grid far narrower than one double step per cell and a width
// below it), every binned value gives inf or NaN. Without normalisation each
// mass is also multiplied by sigma sqrt(2 pi); where that factor overflows,
// the masses beside it are 0 (the error functions cannot tell the cells
// apart), and a value of any non-zero weight gives inf x 0.
bool gaussians_finite(const MbtrParameters& p, const MbtrGrid& g, double cutoff) {
    const double peak = (mbtr_erf(g.dx * 0.5 / g.width) - mbtr_erf(g.dx * -0.5 / g.width)) * 0.5 / g.dx;
    const bool unnormalized_overflows = !p.normalize_gaussians && !std::isfinite(g.unnormalized);
    if (std::isfinite(peak) && !unnormalized_overflows) return true;
    if (!some_value_binned(p, g, cutoff)) return true;
    if (std::isfinite(peak)) return term_weight(p, kShortestTerm) == 0.0 && term_weight(p, cutoff) == 0.0;
    return false;
}

// Whether one term of value v and weight w adds finite values to its block
// (the binning skips a zero weight and values beyond 8 sigma of the grid).
// A finite weight can still overflow times the mass of the cell it lands in,
// the largest of which is the cell holding v or one beside it; the masses
// and products are formed as the binning forms them.
bool term_bins_finite(const MbtrGrid& g, double v, double w) {
    if (w == 0.0 || v < g.skip_below || v > g.skip_above) return true;
    const double last = static_cast<double>(g.n - 1);
    const double nearest = std::floor((v - g.lo[0]) / g.dx);
    const double centre = std::isnan(nearest) ? 0.0 : std::min(std::max(nearest, 0.0), last);
    const std::int32_t from = static_cast<std::int32_t>(std::max(centre - 2.0, 0.0));
    const std::int32_t to = static_cast<std::int32_t>(std::min(centre + 2.0, last));
    for (std::int32_t k = from; k <= to; ++k) {
        const double c = (mbtr_erf((g.hi[k] - v) / g.width) - mbtr_erf((g.lo[k] - v) / g.width)) * 0.5 /
                         g.dx;
        const double added = g.normalize ? c * w : g.unnormalized * c * w;
        if (!std::isfinite(added)) return false;
    }
    return true;
}

// The exponential weight grows with the distances when the decay rate is
// negative: the longest term whose value is binned has the largest weight.
// Where that weight, or its product with the mass of the cell the term lands
// in, overflows, a structure with that one term gets an infinite row; a NaN
// rate makes every weight NaN. The other weightings are bounded.
bool weights_finite(const MbtrParameters& p, const MbtrGrid& g, double cutoff) {
    if (p.weighting != kMbtrExponential || p.geometry == kMbtrAtomicNumber) return true;
    if (!some_value_binned(p, g, cutoff)) return true;
    if (std::isnan(p.scale)) return false;
    const double below = g.skip_below, above = g.skip_above;
    if (is_two_body(p.geometry)) {
        // The longest pair whose value lies inside the bounds.
        double longest = cutoff;
        if (p.geometry == kMbtrDistance) longest = std::min(longest, above);
        if (p.geometry == kMbtrInverseDistance && below > 0.0) longest = std::min(longest, 1.0 / below);
        const double d = std::max(longest, kShortestTerm);
        const double w = mbtr_two_body_weight(p, d);
        return std::isfinite(w) && term_bins_finite(g, p.geometry == kMbtrDistance ? d : 1.0 / d, w);
    }
    // Two neighbours at the cutoff with the widest angle at the centre whose
    // value is binned: at the centre, or (per atom) at a neighbour, which is
    // (180 - centre angle) / 2 there. The perimeter grows with that angle.
    const bool degrees = p.geometry == kMbtrAngle;
    auto to_angle = [&](double v) { return degrees ? v : std::acos(v) * 180.0 / kPi; };
    const double lo = degrees ? std::max(below, 0.0) : std::max(below, -1.0);
    const double hi = degrees ? std::min(above, 180.0) : std::min(above, 1.0);
    double widest = -1.0;  // degrees at the centre; none yet
    double value = 0.0;    // the value binned for that term
    if (lo <= hi) {
        widest = degrees ? to_angle(hi) : to_angle(lo);
        value = degrees ? hi : lo;
    }
    if (p.local) {
        const double nlo = degrees ? lo : std::max(lo, 0.0);
        const double nhi = degrees ? std::min(hi, 90.0) : hi;
        if (nlo <= nhi) {
            const double at_centre = 180.0 - 2.0 * (degrees ? to_angle(nlo) : to_angle(nhi));
            if (at_centre > widest) {
                widest = at_centre;
                value = degrees ? nlo : nhi;
            }
        }
    }
    if (widest < 0.0) return true;
    const double gap = (cutoff + cutoff) * std::sin(widest * kPi / 360.0);
    const double w = mbtr_three_body_weight(p, cutoff, cutoff, gap);
    return std::isfinite(w) && term_bins_finite(g, value, w);
}

// The message refusing grids, widths and weights under which a term the call
// can bin comes out NaN or infinite, so that some structure would get such a
// row; null when there is none.
const char* term_factor_refusal(const MbtrParameters& p, const MbtrGrid& g) {
    const double cutoff = p.geometry == kMbtrAtomicNumber ? 0.0 : mbtr_neighbor_cutoff(p);
    if (!gaussians_finite(p, g, cutoff)) return "invalid MBTR grid";
    if (!weights_finite(p, g, cutoff)) return "invalid MBTR parameters";
    return nullptr;
}

inline double entry_distance(double squared) { return std::sqrt(std::max(squared, 0.0)); }

inline bool zero_shift(const std::int32_t* shift) {
    return shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

inline double angle_value(std::int32_t geometry, double cosine) {
    return geometry == kMbtrCosine ? cosine : std::acos(cosine) * 180.0 / kPi;
}

// One neighbour entry of the current centre that counts (d > 1e-12).
struct Entry {
    double d, squared, x, y, z;
    std::int32_t species;
};

// Everything a row needs, prepared once per call.
struct MbtrRun {
    const StructureBatch& batch;
    const MbtrParameters& p;
    const MbtrGrid grid;
    const NeighborList& list;
    const std::vector<std::int32_t>& species_of;  // per atom of the batch
    std::int64_t n;                               // species
    std::int64_t pairs;                           // n (n + 1) / 2
    std::vector<Entry> entries;                   // reused for every centre
    // A cutoff far beyond the cell gives one centre millions of pairs: the
    // call's latch is read along them too, and a cancellation seen there
    // ends the call as one seen before the structure would.
    CancelLatch& latch;

    void stop_every(std::int64_t step) const {
        if (latch.poll_every(step)) throw CancelledError();
    }
    void stop() const {
        if (latch.poll()) throw CancelledError();
    }
    // A term costs one pass over the grid, so on a long grid a thousand
    // pairs, or the triplets of one neighbour, are too many to go unread:
    // the latch is also read once per kPollPoints grid points binned.
    static constexpr std::int64_t kPollPoints = std::int64_t{1} << 20;
    std::int64_t points = 0;
    void bin(double* block, double v, double w) {
        mbtr_bin(block, grid, v, w, latch);
        points += grid.n;
        if (points >= kPollPoints) {
            points = 0;
            stop();
        }
    }

    double* block(double* row, std::int64_t b) const { return row + checked_mul(b, grid.n); }

    void gather(std::int64_t i) {
        entries.clear();
        for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
            stop_every(e - list.row_offsets[i]);
            const double d = entry_distance(list.squared_distances[e]);
            if (!(d > 1e-12)) continue;
            const double* r = list.displacements.data() + 3 * e;
            entries.push_back(
                {d, list.squared_distances[e], r[0], r[1], r[2], species_of[list.neighbors[e]]});
        }
    }

    void one_body(std::int64_t begin, std::int64_t end, double* row) {
        for (std::int64_t i = begin; i < end; ++i)
            bin(block(row, species_of[i]), static_cast<double>(batch.numbers[i]), 1.0);
    }

    // Pairs inside the cell are counted once, from the smaller index; an
    // image pair is listed for both of its atoms and counts half each time.
    void two_body_structure(std::int64_t begin, std::int64_t end, double* row) {
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int32_t si = species_of[i];
            for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
                stop_every(e - list.row_offsets[i]);
                const double d = entry_distance(list.squared_distances[e]);
                if (!(d > 1e-12)) continue;
                const std::int32_t j = list.neighbors[e];
                const bool inside = zero_shift(list.shifts.data() + 3 * e);
                if (inside && j < i) continue;
                const double v = p.geometry == kMbtrDistance ? d : 1.0 / d;
                double w = mbtr_two_body_weight(p, d);
                if (!inside) w = w * 0.5;
                const std::int32_t sj = species_of[j];
                bin(block(row, mbtr_pair_block(std::min(si, sj), std::max(si, sj), n)), v, w);
            }
        }
    }

    void three_body_structure(std::int64_t begin, std::int64_t end, double* row) {
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t centre_block = checked_mul(species_of[i], pairs);
            gather(i);
            const std::size_t m = entries.size();
            for (std::size_t a = 0; a < m; ++a) {
                stop();
                const Entry& ea = entries[a];
                for (std::size_t b = a + 1; b < m; ++b) {
                    const Entry& eb = entries[b];
                    const double dx = ea.x - eb.x, dy = ea.y - eb.y, dz = ea.z - eb.z;
                    const double d_ab = std::sqrt(dx * dx + dy * dy + dz * dz);
                    const double w = mbtr_three_body_weight(p, ea.d, eb.d, d_ab);
                    if (w == 0.0) continue;
                    const double cosine = mbtr_clamp_cosine((ea.squared + eb.squared - d_ab * d_ab) /
                                                            ((ea.d + ea.d) * eb.d));
                    const std::int64_t pair = mbtr_pair_block(std::min(ea.species, eb.species),
                                                              std::max(ea.species, eb.species), n);
                    bin(block(row, checked_add(centre_block, pair)), angle_value(p.geometry, cosine), w);
                }
            }
        }
    }

    void two_body_atom(std::int64_t i, double* row) {
        for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
            stop_every(e - list.row_offsets[i]);
            const double d = entry_distance(list.squared_distances[e]);
            if (!(d > 1e-12)) continue;
            const double v = p.geometry == kMbtrDistance ? d : 1.0 / d;
            bin(block(row, species_of[list.neighbors[e]] + 1), v, mbtr_two_body_weight(p, d));
        }
    }

    // Each triplet adds the angles at the centre and at both neighbours.
    void three_body_atom(std::int64_t i, double* row) {
        const std::int64_t m1 = n + 1;
        const std::int64_t t = checked_add(checked_mul(n + 1, n + 2) / 2, 1);
        gather(i);
        const std::size_t m = entries.size();
        for (std::size_t a = 0; a < m; ++a) {
            stop();
            const Entry& ea = entries[a];
            for (std::size_t b = a + 1; b < m; ++b) {
                const Entry& eb = entries[b];
                const double dx = ea.x - eb.x, dy = ea.y - eb.y, dz = ea.z - eb.z;
                const double d_ab = std::sqrt(dx * dx + dy * dy + dz * dz);
                const double w = mbtr_three_body_weight(p, ea.d, eb.d, d_ab);
                if (w == 0.0) continue;
                const double da = ea.d, db = eb.d;
                const double den_i = (da + da) * db;
                const double den_a = (da + da) * d_ab;
                const double den_b = (db + db) * d_ab;
                const double cos_i = den_i > 0.0 ? (db * db + da * da - d_ab * d_ab) / den_i : 1.0;
                const double cos_a = den_a > 0.0 ? (d_ab * d_ab + da * da - db * db) / den_a : 1.0;
                const double cos_b = den_b > 0.0 ? (db * db + d_ab * d_ab - da * da) / den_b : 1.0;
                const std::int64_t sa = ea.species, sb = eb.species;
                bin(block(row, mbtr_pair_block(std::min(sa + 1, sb + 1), std::max(sa + 1, sb + 1), m1)),
                    angle_value(p.geometry, mbtr_clamp_cosine(cos_i)), w);
                bin(block(row, checked_add(t, checked_add(checked_mul(m1, sa), sb))),
                    angle_value(p.geometry, mbtr_clamp_cosine(cos_a)), w);
                bin(block(row, checked_add(t, checked_add(checked_mul(m1, sb), sa))),
                    angle_value(p.geometry, mbtr_clamp_cosine(cos_b)), w);
            }
        }
    }
};

}  // namespace

std::int64_t mbtr_block_count(const MbtrParameters& p) {
    const std::int64_t n = static_cast<std::int64_t>(p.species.size());
    if (p.geometry == kMbtrAtomicNumber) return n;
    if (is_two_body(p.geometry)) return p.local ? checked_add(n, 1) : checked_mul(n, checked_add(n, 1)) / 2;
    if (p.local) return checked_mul(checked_add(n, 1), checked_add(checked_mul(3, n), 2)) / 2;
    return checked_mul(n, checked_mul(n, checked_add(n, 1)) / 2);
}

std::vector<std::int64_t> mbtr_shape(const StructureBatch& b, const MbtrParameters& p) {
    const std::int64_t rows = p.local ? b.n_atoms : b.n_structures;
    const std::int64_t width = checked_mul(mbtr_block_count(p), p.grid_n);
    // The byte count must fit too, also without rows: the strides are
    // formed from the width.
    if (width > 0) checked_product(std::max<std::int64_t>(rows, 1), width, sizeof(double));
    return {rows, width};
}

double mbtr_neighbor_cutoff(const MbtrParameters& p) {
    double c = p.r_cut > 0.0 ? p.r_cut : (p.weighting == kMbtrUnity ? p.grid_max : 0.0);
    // The exponential weighting reaches as far as its threshold allows; for
    // angles the decay runs over the perimeter, twice the neighbour distance.
    if (p.weighting == kMbtrExponential && p.scale > 0.0) {
        const double f = is_three_body(p.geometry) ? 0.5 : 1.0;
        const double t = -std::log(p.threshold) * f / p.scale;
        if (t > c) c = t;
    }
    if (c <= 0.0) c = p.grid_max;
    return c;
}

void normalize_mbtr_row(double* row, std::int64_t width, const MbtrParameters& p, std::int64_t n_atoms,
                        const std::vector<std::int64_t>& counts, double volume) {
    switch (p.normalization) {
        case kMbtrL2: {
            double sum = 0.0;
            for (std::int64_t k = 0; k < width; ++k) sum += row[k] * row[k];
            const double norm = std::sqrt(sum);
            if (norm > 0.0)
                for (std::int64_t k = 0; k < width; ++k) row[k] /= norm;
            return;
        }
        case kMbtrAtomCount:
            if (n_atoms > 0)
                for (std::int64_t k = 0; k < width; ++k) row[k] /= static_cast<double>(n_atoms);
            return;
        case kMbtrVolume: {
            if (p.local || p.geometry == kMbtrAtomicNumber) return;
            const std::int64_t n = static_cast<std::int64_t>(p.species.size());
            const std::int64_t g = p.grid_n;
            const std::int64_t pairs = checked_mul(n, n + 1) / 2;
            auto scale_block = [&](std::int64_t b, double factor) {
                double* v = row + checked_mul(b, g);
                for (std::int64_t k = 0; k < g; ++k) v[k] *= factor;
            };
            for (std::int64_t q = 0; q < n; ++q)
                for (std::int64_t r = q; r < n; ++r) {
                    const double nq = static_cast<double>(counts[q]);
                    const double nr = static_cast<double>(counts[r]);
                    if (is_two_body(p.geometry)) {
                        const double f = q != r ? nq * nr : nq * 0.5 * nq;
                        if (f > 0.0) scale_block(mbtr_pair_block(q, r, n), volume / (f * 4.0 * kPi));
                    } else {
                        for (std::int64_t j = 0; j < n; ++j) {
                            const double f = nr * (static_cast<double>(counts[j]) * nq);
                            if (f > 0.0)
                                scale_block(checked_add(checked_mul(j, pairs), mbtr_pair_block(q, r, n)),
                                            volume / f);
                        }
                    }
                }
            return;
        }
        default: return;
    }
}

void compute_mbtr(const StructureBatch& b, const MbtrParameters& p, double* out,
                  const ControlPtr& control) {
    validate_structure_batch_with_numbers(b);
    validate_batch_species(b, p.species);
    if (p.grid_n < 2 || p.grid_min >= p.grid_max || p.grid_sigma <= 0.0) fail("invalid MBTR grid");
    // A grid whose bounds or width are NaN or infinite passes those tests and
    // would bin every value to NaN.
    const bool grid_finite = std::isfinite(p.grid_min) && std::isfinite(p.grid_max) &&
                             std::isfinite(p.grid_sigma) && std::isfinite(p.grid_max - p.grid_min);
    if (p.species.empty()) fail("species must not be empty");
    SpeciesIndexMap map;
    for (std::size_t k = 0; k < p.species.size(); ++k)
        if (p.species[k] < 1 || !map.emplace(p.species[k], static_cast<std::int32_t>(k)).second)
            fail("species must contain unique positive atomic numbers");
    // Geometries without terms and smooth-cutoff sharpness outside the
    // weights' domain are refused with the overflowing terms, where the first
    // term would be binned.
    const bool known = p.geometry >= kMbtrAtomicNumber && p.geometry <= kMbtrCosine &&
                       !(p.weighting == kMbtrSmoothCutoff &&
                         !(std::isfinite(p.sharpness) && p.sharpness > 0.0));
    // The grid the terms are checked on is the one they are binned on: on a
    // grid of millions of points, building it takes a good part of a second
    // that, done a second time after the reset, no cancel could cut short.
    // A cancel seen while it is laid out stands, as one seen just before the
    // reset does.
    CancelLatch latch(control);
    MbtrGrid checked_grid;
    const bool have_grid = grid_finite && known;
    if (have_grid) checked_grid = make_mbtr_grid(p, &latch);
    const char* refusal = !grid_finite ? "invalid MBTR grid"
                          : known      ? term_factor_refusal(p, checked_grid)
                                       : "invalid MBTR parameters";

    NeighborSearchParameters search;
    if (p.geometry != kMbtrAtomicNumber) {
        search = neighbor_search(mbtr_neighbor_cutoff(p), pair_fill_for_threads(0));
        search.prune_images = true;
    }
    if (latch.poll()) throw CancelledError();
    control->reset(b.n_structures);
    if (p.geometry != kMbtrAtomicNumber) check_search_size(b, p, search.cutoff);

    const std::int64_t width = checked_mul(mbtr_block_count(p), p.grid_n);
    std::vector<std::int32_t> species_of(static_cast<std::size_t>(b.n_atoms));
    for (std::int64_t i = 0; i < b.n_atoms; ++i) species_of[i] = map.at(b.numbers[i]);

    const bool by_volume = p.normalization == kMbtrVolume && !p.local && p.geometry != kMbtrAtomicNumber;

    const std::int64_t n = static_cast<std::int64_t>(p.species.size());
    NeighborList list;
    MbtrRun run{b,
                p,
                have_grid ? std::move(checked_grid) : make_mbtr_grid(p, &latch),
                list,
                species_of,
                n,
                checked_mul(n, n + 1) / 2,
                {},
                latch};
    std::vector<std::int64_t> counts(p.species.size(), 0);
    // The structures first to last, whose pairs the list holds.
    const auto structures = [&](std::int64_t first, std::int64_t last) {
        std::int64_t longest = 0;
        for (std::int64_t i = b.offsets[first]; i < b.offsets[last] && !list.row_offsets.empty(); ++i)
            longest = std::max(longest, list.row_offsets[i + 1] - list.row_offsets[i]);
        run.entries.reserve(static_cast<std::size_t>(longest));

        for (std::int64_t s = first; s < last; ++s) {
            if (latch.poll()) throw CancelledError();
            const std::int64_t begin = b.offsets[s], end = b.offsets[s + 1];
            double volume = 0.0;
            if (by_volume) {
                std::fill(counts.begin(), counts.end(), 0);
                for (std::int64_t i = begin; i < end; ++i) ++counts[species_of[i]];
                volume = std::fabs(cell_determinant(b.cells + 9 * s));
            }
            const std::int64_t n_atoms = end - begin;
            if (p.geometry == kMbtrAtomicNumber) {
                // The histogram belongs to the structure; per-atom rows each
                // carry their structure's copy.
                if (n_atoms > 0) {
                    double* row = out + checked_mul(p.local ? begin : s, width);
                    run.one_body(begin, end, row);
                    normalize_mbtr_row(row, width, p, n_atoms, counts, volume);
                    if (p.local)
                        for (std::int64_t i = begin + 1; i < end; ++i) {
                            run.stop();
                            std::copy(row, row + width, out + i * width);
                        }
                }
            } else if (!p.local) {
                double* row = out + checked_mul(s, width);
                if (is_two_body(p.geometry))
                    run.two_body_structure(begin, end, row);
                else
                    run.three_body_structure(begin, end, row);
                normalize_mbtr_row(row, width, p, n_atoms, counts, volume);
            } else {
                for (std::int64_t i = begin; i < end; ++i) {
                    double* row = out + checked_mul(i, width);
                    if (is_two_body(p.geometry))
                        run.two_body_atom(i, row);
                    else
                        run.three_body_atom(i, row);
                    normalize_mbtr_row(row, width, p, n_atoms, counts, volume);
                }
            }
            control->advance();
        }
    };
    // Terms that would come out NaN or infinite are refused where the first
    // would be binned: after the size check and every structure's search
    // (the driver searches the rest first), whose own refusals come first.
    const auto terms = [&](std::int64_t first, std::int64_t last) {
        if (refusal) fail(refusal);
        structures(first, last);
    };
    if (p.geometry == kMbtrAtomicNumber) {
        if (b.n_structures > 0) terms(0, b.n_structures);
    } else {
        search_in_chunks(list, b, control, latch, search, terms);
    }
}

}  // namespace nimbrel
