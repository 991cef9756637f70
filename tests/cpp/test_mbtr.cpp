/*
 * Tests the mbtr kernels: the error function shortcut, pair block numbering, the weight functions,
 * the neighbor cutoff rule table, volume normalization, and the whole compute_mbtr output. For the
 * last, reference_mbtr is a term-by-term scalar kernel that builds its own pruned neighbor list
 * with mbtr_neighbor_cutoff. It walks each atom's neighbors, or pairs of neighbors for angle
 * geometries, and adds every term through Reference::bin into one row per structure or per atom.
 * It then normalizes the rows. compute_mbtr must match it to the last bit in ten configurations
 * over two small periodic structures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/constants.hpp"
#include "core/neighbor_list.hpp"
#include "functions/mbtr/mbtr.hpp"
#include "functions/mbtr/mbtr_kernels.hpp"
#include "owned_batch.hpp"

namespace {

using namespace nimbrel;
using nimbrel::test_support::OwnedBatch;

// Byte comparison, so signed zeros differ and NaNs match only when their bits are identical.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MbtrErf, ShortcutAgreesWithTheLibraryToTheBit) {
    // Every step of 1/1024 from -7 to 7 must equal std::erf bit for bit. The extra points sit at
    // and next to ±6, and far out.
    for (double x = -7.0; x <= 7.0; x += 1.0 / 1024.0)
        ASSERT_TRUE(same_bits(mbtr_erf(x), std::erf(x))) << x;
    for (double x : {6.0, -6.0, std::nextafter(6.0, 0.0), std::nextafter(-6.0, 0.0), 1e300, -1e300,
                     std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(same_bits(mbtr_erf(x), std::erf(x))) << x;
    // A NaN input only has to give a NaN; its bits are not compared.
    EXPECT_TRUE(std::isnan(mbtr_erf(std::nan(""))));
}

TEST(MbtrPairBlock, NumbersUnorderedPairsRowByRow) {
    for (std::int64_t m : {1, 2, 3, 5}) {
        std::int64_t expected = 0;
        for (std::int64_t p = 0; p < m; ++p)
            for (std::int64_t q = p; q < m; ++q) EXPECT_EQ(mbtr_pair_block(p, q, m), expected++);
        EXPECT_EQ(expected, m * (m + 1) / 2);
    }
}

TEST(MbtrWeights, SmoothCutoffRunsFromOneToZero) {
    MbtrParameters p;
    p.weighting = kMbtrSmoothCutoff;
    p.r_cut = 4.0;
    p.sharpness = 3.0;
    // With y = d / r_cut the weight is 1 + s y^(s+1) - (s+1) y^s. At y = 1 this is 1 + 3 - 4 = 0,
    // and at y = 0.5 it is 1 + 3/16 - 4/8 = 0.6875.
    EXPECT_EQ(mbtr_two_body_weight(p, 4.0), 0.0);
    EXPECT_EQ(mbtr_two_body_weight(p, 4.5), 0.0);
    EXPECT_DOUBLE_EQ(mbtr_two_body_weight(p, 2.0), 1.0 + 3.0 / 16.0 - 4.0 / 8.0);
    // A three-body term is cut when one leg, here 4.5, exceeds r_cut.
    EXPECT_EQ(mbtr_three_body_weight(p, 1.0, 4.5, 1.0), 0.0);
    // A negative cutoff gives zero weight even for a short distance.
    p.r_cut = -1.0;
    EXPECT_EQ(mbtr_two_body_weight(p, 0.5), 0.0);
}

TEST(MbtrCutoff, RuleTable) {
    struct Case {
        std::int32_t geometry, weighting;
        double r_cut, scale, threshold, grid_max, expected;
    };
    // t = -ln(threshold) ≈ 6.91. An exponential weight exp(-scale d) stays at or above the
    // threshold only for d <= t / scale, which is 13.8 for scale 0.5.
    const double t = -std::log(0.001);
    // For angles the decay acts on the perimeter da + db + dab, which is at least 2 da, so the
    // reach is t / (2 scale) ≈ 6.91. Geometry 4 with r_cut 8 keeps 8. A threshold of -1 makes the
    // log NaN and leaves r_cut as it is, while a threshold of 0 makes the reach infinite.
    const Case cases[] = {
        {1, 0, 5.0, 0.5, 0.001, 9.0, 5.0},            // r_cut as given
        {1, 0, 0.0, 0.5, 0.001, 9.0, 9.0},            // unity weighting falls back to grid_max
        {1, 2, -1.0, 0.5, 0.001, 9.0, 9.0},           // so does any cutoff <= 0
        {1, 1, 6.0, 0.5, 0.001, 9.0, t / 0.5},        // the decay widens r_cut
        {3, 1, 6.0, 0.5, 0.001, 9.0, t * 0.5 / 0.5},  // angles: half the perimeter
        {4, 1, 8.0, 0.5, 0.001, 9.0, 8.0},            // never narrows it
        {1, 1, 6.0, 0.0, 0.001, 9.0, 6.0},            // no decay, no widening
        {1, 1, 6.0, 0.5, -1.0, 9.0, 6.0},             // a NaN reach is ignored
        {1, 1, 6.0, 0.5, 0.0, 9.0, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        MbtrParameters p;
        p.geometry = c.geometry;
        p.weighting = c.weighting;
        p.r_cut = c.r_cut;
        p.scale = c.scale;
        p.threshold = c.threshold;
        p.grid_max = c.grid_max;
        EXPECT_EQ(mbtr_neighbor_cutoff(p), c.expected)
            << c.geometry << " " << c.weighting << " " << c.r_cut;
    }
}

// ------------------------------------------------------------------ scalar reference
// The kernel written out literally, one term at a time, with every error
// function evaluated and no prepared grid.

struct Reference {
    const MbtrParameters& p;
    double* row = nullptr;

    // Adds a term of value v and weight w to one block of grid_n columns. Grid point k owns a bin
    // of width dx centred on it and receives the difference of error functions across that bin,
    // halved, divided by dx and multiplied by w.
    void bin(std::int64_t block, double v, double w) const {
        // Zero weights, and values more than 8 sigma outside the grid range, add nothing and are
        // skipped.
        if (w == 0.0) return;
        const double s = p.grid_sigma;
        if (v < s * -8.0 + p.grid_min || v > s * 8.0 + p.grid_max) return;
        const std::int32_t g = p.grid_n;
        // Grid points run from grid_min to grid_max inclusive, so 37 points leave 36 gaps.
        const double dx = (p.grid_max - p.grid_min) / (g - 1);
        for (std::int32_t k = 0; k < g; ++k) {
            // Each sum and product is grouped as written, and the bit-exact test below needs the
            // kernel's roundings to agree with these.
            const double lo = k * dx + (dx * -0.5 + p.grid_min);
            const double hi = dx + lo;
            const double c = (std::erf((hi - v) / (s * 1.4142135623730951)) -
                              std::erf((lo - v) / (s * 1.4142135623730951))) *
                             0.5 / dx;
            double* value = row + block * g + k;
            // Without normalize_gaussians, the bin value is also scaled by sigma and the fixed
            // constant.
            if (p.normalize_gaussians)
                *value += c * w;
            else
                *value += (s * 2.5066282746310002) * c * w;
        }
    }
};

// Equals 1 at y = 0, and 1 + s - (s + 1) = 0 at y = 1.
double smooth(double y, double s) { return 1 + s * std::pow(y, s + 1) - (s + 1) * std::pow(y, s); }

// Weighting 1 decays exponentially and is cut below threshold. Weighting 2 is 1/d^2 inside r_cut,
// with the denominator held at 1e-30 or more. Weighting 3 is the smooth cutoff times smooth(0),
// which is 1. Any other weighting gives 1.
double weight2(const MbtrParameters& p, double d) {
    if (p.weighting == 1) {
        double w = std::exp(-p.scale * d);
        return w < p.threshold ? 0 : w;
    }
    if (p.weighting == 2) return d <= p.r_cut ? 1 / std::max(1e-30, d * d) : 0;
    if (p.weighting == 3)
        return d <= p.r_cut && p.r_cut >= 0
                   ? smooth(std::min(d / p.r_cut, 1.0), p.sharpness) * smooth(0, p.sharpness)
                   : 0;
    return 1;
}

// Three-body versions: the decay uses the perimeter, the inverse square uses only the first leg
// da, and the smooth cutoff multiplies one factor for each leg from the centre atom.
double weight3(const MbtrParameters& p, double da, double db, double dab) {
    if (p.weighting == 1) {
        double w = std::exp(-p.scale * (da + db + dab));
        return w < p.threshold ? 0 : w;
    }
    if (p.weighting == 2) return da <= p.r_cut ? 1 / std::max(1e-30, da * da) : 0;
    if (p.weighting == 3)
        return da <= p.r_cut && db <= p.r_cut ? smooth(std::min(da / p.r_cut, 1.0), p.sharpness) *
                                                    smooth(std::min(db / p.r_cut, 1.0), p.sharpness)
                                              : 0;
    return 1;
}

// Same numbering as mbtr_pair_block, symmetric in a and b: lo * m - lo(lo+1)/2 + hi, so (2, 1)
// with m = 3 gives 3 - 1 + 2 = 4.
std::int64_t pair(std::int64_t a, std::int64_t b, std::int64_t m) {
    const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
    return lo * m - lo * (lo + 1) / 2 + hi;
}

// Rounding can push a cosine just past ±1, where acos would return NaN.
double clamp(double c) { return c < -1 ? -1 : (c > 1 ? 1 : c); }

std::vector<double> reference_mbtr(const OwnedBatch& ob, const MbtrParameters& p) {
    const StructureBatch b = ob.view();
    // n species, g grid points, and tri = n(n+1)/2 unordered species pairs.
    const std::int64_t n = p.species.size(), g = p.grid_n, tri = n * (n + 1) / 2;
    const std::vector<std::int64_t> shape = mbtr_shape(b, p);
    std::vector<double> out(shape[0] * shape[1], 0.0);
    // Position of atom i's number in p.species, or -1 when it is absent.
    auto sp = [&](std::int64_t i) {
        for (std::int64_t k = 0; k < n; ++k)
            if (p.species[k] == b.numbers[i]) return k;
        return std::int64_t{-1};
    };
    NeighborList nl;
    // Neighbors come from the same cutoff rule tested above, with pairs counted and then filled,
    // and with image pruning on.
    NeighborSearchParameters search = neighbor_search(mbtr_neighbor_cutoff(p), PairFill::count_then_fill);
    search.prune_images = true;
    build_batch_neighbor_list(nl, b, nullptr, search);
    // A negative squared distance from rounding becomes zero before the square root.
    auto d_of = [&](std::int64_t e) { return std::sqrt(std::max(nl.squared_distances[e], 0.0)); };
    auto d_ab_of = [&](std::int64_t ea, std::int64_t eb) {
        const double* x = nl.displacements.data();
        const double dx = x[3 * ea] - x[3 * eb], dy = x[3 * ea + 1] - x[3 * eb + 1],
                     dz = x[3 * ea + 2] - x[3 * eb + 2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    // Geometry 4 bins the cosine itself; the other angle geometry bins degrees.
    auto angle = [&](double c) { return p.geometry == 4 ? c : std::acos(c) * 180.0 / kPi; };
    const std::int64_t width = shape[1];
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        const std::int64_t begin = b.offsets[s], end = b.offsets[s + 1];
        std::vector<std::int64_t> counts(n, 0);
        for (std::int64_t i = begin; i < end; ++i) ++counts[sp(i)];
        // Absolute cell determinant, which only the volume normalizations use.
        const double volume = std::fabs(cell_determinant(b.cells + 9 * s));
        for (std::int64_t i = begin; i < end; ++i) {
            // Local output has one row per atom and global output one row per structure, each
            // width columns wide.
            Reference ref{p, out.data() + (p.local ? i : s) * width};
            for (std::int64_t ea = nl.row_offsets[i]; ea < nl.row_offsets[i + 1]; ++ea) {
                const double da = d_of(ea);
                // The negated comparison also skips NaN distances.
                if (!(da > 1e-12)) continue;
                const std::int64_t j = nl.neighbors[ea];
                // zero marks a neighbor in the home cell rather than in a periodic image.
                const bool zero = nl.shifts[3 * ea] == 0 && nl.shifts[3 * ea + 1] == 0 &&
                                  nl.shifts[3 * ea + 2] == 0;
                if (p.geometry == 1 || p.geometry == 2) {
                    // Geometry 1 bins the distance and geometry 2 its inverse.
                    const double v = p.geometry == 1 ? da : 1 / da;
                    if (p.local) {
                        // Local rows put neighbor species k in block k + 1, so block 0 receives no
                        // two-body terms.
                        ref.bin(sp(j) + 1, v, weight2(p, da));
                    } else if (!(zero && j < i)) {
                        ref.bin(pair(sp(i), sp(j), n), v, weight2(p, da) * (zero ? 1.0 : 0.5));
                    }
                    continue;
                }
                // Each unordered pair of neighbors of atom i is taken once, with i as the vertex.
                for (std::int64_t eb = ea + 1; eb < nl.row_offsets[i + 1]; ++eb) {
                    const double db = d_of(eb);
                    if (!(db > 1e-12)) continue;
                    const double dab = d_ab_of(ea, eb);
                    const double w = weight3(p, da, db, dab);
                    const std::int64_t sa = sp(nl.neighbors[ea]), sb = sp(nl.neighbors[eb]);
                    if (!p.local) {
                        // Cosine of the angle at i by the law of cosines, clamped and then binned
                        // in block sp(i) * tri + pair(sa, sb).
                        const double c = clamp(
                            (nl.squared_distances[ea] + nl.squared_distances[eb] - dab * dab) /
                            ((da + da) * db));
                        ref.bin(sp(i) * tri + pair(sa, sb, n), angle(c), w);
                        continue;
                    }
                    // In local rows, the angle at i goes to pair(sa + 1, sb + 1) over n + 1
                    // species slots. The angle at each neighbor goes to the ordered block t + (n +
                    // 1) * vertex species + other species. A zero denominator, from a degenerate
                    // triangle, counts as cosine 1.
                    const std::int64_t t = (n + 1) * (n + 2) / 2 + 1;
                    double c = (da + da) * db > 0 ? (db * db + da * da - dab * dab) / ((da + da) * db) : 1;
                    ref.bin(pair(sa + 1, sb + 1, n + 1), angle(clamp(c)), w);
                    // Angle at neighbor a, opposite the side db.
                    c = (da + da) * dab > 0 ? (dab * dab + da * da - db * db) / ((da + da) * dab) : 1;
                    ref.bin(t + (n + 1) * sa + sb, angle(clamp(c)), w);
                    // Angle at neighbor b, opposite the side da.
                    c = (db + db) * dab > 0 ? (db * db + dab * dab - da * da) / ((db + db) * dab) : 1;
                    ref.bin(t + (n + 1) * sb + sa, angle(clamp(c)), w);
                }
            }
            // Each local row is normalized as soon as its atom is done, using the structure's atom
            // count, species counts and volume.
            if (p.local) normalize_mbtr_row(out.data() + i * width, width, p, end - begin, counts, volume);
        }
        // Global rows are normalized once per structure; an empty structure is skipped.
        if (!p.local && end > begin) {
            double* row = out.data() + s * width;
            // Normalization 1 divides by the L2 norm, unless the row is all zeros.
            if (p.normalization == 1) {
                double sum = 0;
                for (std::int64_t k = 0; k < width; ++k) sum += row[k] * row[k];
                const double l2 = std::sqrt(sum);
                if (l2 > 0)
                    for (std::int64_t k = 0; k < width; ++k) row[k] = row[k] / l2;
            } else if (p.normalization == 3) {
                // Normalization 3 multiplies each two-body block by the volume over its pair count
                // times 4 pi. The pair count is counts[q] * counts[r], or counts[q]^2 / 2 for a
                // single species. Three-body blocks use the product of three species counts
                // instead, and blocks whose count is zero are left alone.
                for (std::int64_t q = 0; q < n; ++q)
                    for (std::int64_t r = q; r < n; ++r) {
                        if (p.geometry <= 2) {
                            const double f = q != r ? double(counts[q]) * counts[r]
                                                    : counts[q] * 0.5 * counts[q];
                            if (f > 0)
                                for (std::int64_t k = 0; k < g; ++k)
                                    row[pair(q, r, n) * g + k] *= volume / (f * 4 * kPi);
                        } else {
                            for (std::int64_t j = 0; j < n; ++j) {
                                const double f = counts[r] * (double(counts[j]) * counts[q]);
                                if (f > 0)
                                    for (std::int64_t k = 0; k < g; ++k)
                                        row[(j * tri + pair(q, r, n)) * g + k] *= volume / f;
                            }
                        }
                    }
            } else if (p.normalization == 2) {
                // Normalization 2 uses the kernel's own row normalizer.
                normalize_mbtr_row(row, width, p, end - begin, counts, volume);
            }
        }
    }
    return out;
}

// Two small skewed structures of two species, atoms a little outside their
// cells, with enough images at the cutoffs below.
OwnedBatch two_structures() {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    OwnedBatch ob;
    for (int n_atoms : {3, 4}) {
        std::vector<double> cell = {4.0, 0, 0, 0, 4.5, 0, 0, 0, 5.0};
        // All nine cell entries move by up to 0.6, so the cells are skewed.
        for (double& v : cell) v += 0.6 * u(rng);
        std::vector<double> pos;
        for (int i = 0; i < n_atoms; ++i) {
            // Fractional coordinates lie in (-0.1, 1.1), which puts some atoms just outside their
            // cell.
            const double f[3] = {0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng)};
            for (int j = 0; j < 3; ++j)
                pos.push_back(f[0] * cell[j] + f[1] * cell[3 + j] + f[2] * cell[6 + j]);
        }
        ob.add(cell, pos);
    }
    // Atoms 1 and 4, one in each structure, get number 8 and the rest get 1, so both structures
    // hold both species.
    for (std::size_t i = 0; i < ob.numbers.size(); ++i) ob.numbers[i] = i % 3 == 1 ? 8 : 1;
    return ob;
}

struct Config {
    std::int32_t geometry, weighting, normalization;
    bool local, normalize_gaussians;
    double grid_min, grid_max, sigma;
};

TEST(MbtrKernel, AgreesWithTheLiteralReferenceToTheBit) {
    const OwnedBatch ob = two_structures();
    // Ten settings that cover every geometry 1 to 4, every weighting 0 to 3 and every
    // normalization 0 to 3, with local and global rows and both Gaussian scalings.
    const Config configs[] = {
        {1, 0, 0, false, true, 0.0, 5.0, 0.1},    {1, 1, 1, false, true, 0.0, 8.0, 0.2},
        {2, 2, 3, false, false, 0.0, 1.5, 0.05},  {2, 3, 2, true, true, 0.0, 1.5, 0.05},
        {1, 1, 0, true, false, 0.5, 4.0, 0.3},    {3, 0, 3, false, true, 0.0, 180.0, 4.0},
        {3, 1, 1, true, true, -10.0, 190.0, 3.0}, {4, 2, 0, false, true, -1.0, 1.0, 0.05},
        {4, 3, 2, true, false, -1.0, 1.0, 0.1},   {4, 1, 1, false, true, -1.0, 1.0, 0.01},
    };
    for (const Config& c : configs) {
        MbtrParameters p;
        p.species = {8, 1};
        p.geometry = c.geometry;
        p.weighting = c.weighting;
        p.normalization = c.normalization;
        p.local = c.local;
        p.normalize_gaussians = c.normalize_gaussians;
        p.grid_min = c.grid_min;
        p.grid_max = c.grid_max;
        p.grid_sigma = c.sigma;
        p.grid_n = 37;
        p.r_cut = 5.0;
        p.sharpness = 2.5;
        const std::vector<std::int64_t> shape = mbtr_shape(ob.view(), p);
        std::vector<double> got(shape[0] * shape[1], 0.0);
        // The output starts zeroed, and compute_mbtr is given a fresh ComputeControl.
        compute_mbtr(ob.view(), p, got.data(), std::make_shared<ComputeControl>());
        const std::vector<double> expected = reference_mbtr(ob, p);
        std::size_t nonzero = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_TRUE(same_bits(got[k], expected[k]))
                << "geometry " << c.geometry << " weighting " << c.weighting << " column " << k << ": "
                << got[k] << " vs " << expected[k];
            nonzero += got[k] != 0.0;
        }
        // More than a tenth of the entries must be nonzero, so a mostly empty output cannot pass
        // by matching trivially.
        EXPECT_GT(nonzero, got.size() / 10) << "geometry " << c.geometry << " weighting " << c.weighting;
    }
}

TEST(MbtrNormalization, VolumeScalesEachBlockByItsSpeciesCounts) {
    MbtrParameters p;
    p.species = {1, 8};
    p.grid_n = 2;
    p.normalization = kMbtrVolume;
    const std::vector<std::int64_t> counts = {2, 3};
    const double v = 10.0;
    std::vector<double> row(3 * 2, 1.0);
    normalize_mbtr_row(row.data(), 6, p, 5, counts, v);
    // Two-body blocks (1,1), (1,8) and (8,8) take v over pair count times 4 pi, with pair counts 2
    // * 0.5 * 2 = 2, 2 * 3 = 6 and 3 * 0.5 * 3 = 4.5.
    const std::vector<double> two_body = {v / (2 * 0.5 * 2 * 4 * kPi), v / (2 * 3.0 * 4 * kPi),
                                          v / (3 * 0.5 * 3 * 4 * kPi)};
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(row[2 * b + k], two_body[b]);

    // With an angle geometry the row holds n * tri = 2 * 3 = 6 blocks of 2 columns.
    p.geometry = kMbtrAngle;
    std::vector<double> row3(6 * 2, 1.0);
    normalize_mbtr_row(row3.data(), 12, p, 5, {2, 0}, v);
    // Only triplets of hydrogen have atoms; the other blocks are left alone.
    EXPECT_DOUBLE_EQ(row3[0], v / 8.0);
    for (int k = 2; k < 12; ++k) EXPECT_EQ(row3[k], 1.0);
}

}  // namespace
