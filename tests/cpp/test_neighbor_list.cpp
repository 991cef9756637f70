/*
 * Tests the periodic neighbour search, both over a whole batch with build_batch_neighbor_list and
 * for one structure with search_structure_neighbors. Helpers build cubes and randomly skewed
 * cells, run a search with a given cutoff, pruning flag, thread count and control, and reduce
 * lists to sets or maps keyed by centre, neighbour and shift, so two lists can be compared apart
 * from their order. A brute-force pruned_reference rebuilds the pruned list step by step, and the
 * library's result must match it bit for bit. The last tests toggle a shared ComputeControl from
 * another thread: each search must either throw CancelledError, leaving monotonic row offsets, or
 * return the full list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/neighbor_list.hpp"
#include "owned_batch.hpp"

using namespace nimbrel;

namespace {

using test_support::OwnedBatch;

// Adjugate over the determinant, row-major, as the search forms it.
std::array<double, 9> inverse_cell(const double* c) {
    // Each entry is a 2x2 cofactor divided by det, giving the inverse of the row-major cell whose
    // rows are lattice vectors. Fractional coordinates then come out as f[j] = sum over i of r[i]
    // * inv[3i + j].
    const double det = cell_determinant(c);
    return {(c[4] * c[8] - c[5] * c[7]) / det, (c[2] * c[7] - c[1] * c[8]) / det,
            (c[1] * c[5] - c[2] * c[4]) / det, (c[5] * c[6] - c[3] * c[8]) / det,
            (c[0] * c[8] - c[2] * c[6]) / det, (c[2] * c[3] - c[0] * c[5]) / det,
            (c[3] * c[7] - c[4] * c[6]) / det, (c[1] * c[6] - c[0] * c[7]) / det,
            (c[0] * c[4] - c[1] * c[3]) / det};
}

// The three rows are the lattice vectors, the same layout random_structure and the
// fractional-coordinate loops rely on.
std::vector<double> cube(double a) { return {a, 0, 0, 0, a, 0, 0, 0, a}; }

// Runs one search over the whole batch, with the fill scheme that pair_fill_for_threads picks for
// the thread count. The tests pass 0, 1, -2 and 8 as counts, and these must all give identical
// lists.
NeighborList search(const OwnedBatch& ob, double cutoff, bool prune = false, int threads = 0,
                    const ControlPtr& ctl = nullptr) {
    NeighborSearchParameters p = neighbor_search(cutoff, pair_fill_for_threads(threads));
    p.prune_images = prune;
    NeighborList nl;
    build_batch_neighbor_list(nl, ob.view(), ctl, p);
    return nl;
}

// A skewed cell with atoms spread over it, some a little outside.
OwnedBatch random_structure(std::mt19937_64& rng, int n_atoms) {
    // Each of the nine cell entries moves by up to ±1.5, so diagonal entries fall in [4.5, 7.5]
    // and off-diagonal entries in [-1.5, 1.5].
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> cell = cube(6.0);
    for (double& v : cell) v += 1.5 * u(rng);
    std::vector<double> pos;
    for (int i = 0; i < n_atoms; ++i) {
        // Fractions fall in [-0.1, 1.1), so an atom can sit up to a tenth of a lattice vector
        // outside the cell; for example u = 1 gives f = 1.1.
        const double f[3] = {0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng)};
        // Cartesian position = f0 * row 0 + f1 * row 1 + f2 * row 2 of the cell.
        for (int j = 0; j < 3; ++j) pos.push_back(f[0] * cell[j] + f[1] * cell[3 + j] + f[2] * cell[6 + j]);
    }
    OwnedBatch ob;
    ob.add(cell, pos);
    return ob;
}

using PairKey = std::tuple<std::int64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;

// Row i of the list spans row_offsets[i] up to row_offsets[i + 1], and shifts hold three integers
// per pair. The set drops order, so lists built in different orders compare equal; a repeated pair
// would collapse into one entry.
std::set<PairKey> pair_set(const NeighborList& nl) {
    std::set<PairKey> keys;
    for (std::size_t i = 0; i + 1 < nl.row_offsets.size(); ++i)
        for (std::int64_t p = nl.row_offsets[i]; p < nl.row_offsets[i + 1]; ++p)
            keys.emplace(static_cast<std::int64_t>(i), nl.neighbors[p], nl.shifts[3 * p],
                         nl.shifts[3 * p + 1], nl.shifts[3 * p + 2]);
    return keys;
}

// Exact equality on the doubles as well, so the pair order and the floating-point summation order
// must both match.
void expect_same(const NeighborList& a, const NeighborList& b) {
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    EXPECT_EQ(a.neighbors, b.neighbors);
    EXPECT_EQ(a.shifts, b.shifts);
    EXPECT_EQ(a.displacements, b.displacements);
    EXPECT_EQ(a.squared_distances, b.squared_distances);
}

// Returns the message of a std::invalid_argument thrown by f, or a fixed marker text if f returns
// normally. Any other exception type passes through to the test.
template <class F>
std::string invalid_message(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no invalid_argument>";
}

}  // namespace

// In a cube of edge 10, the nearest periodic image is 10 away, beyond the cutoff of 3. Only the
// zero-shift self pair remains, with or without pruning.
TEST(NeighborList, SingleAtomInCubeOnlyPairsWithItself) {
    OwnedBatch ob;
    ob.add(cube(10.0), {0, 0, 0});
    for (bool prune : {false, true}) {
        const NeighborList nl = search(ob, 3.0, prune);
        EXPECT_EQ(nl.cutoff, 3.0);
        EXPECT_EQ(nl.row_offsets, (std::vector<std::int64_t>{0, 1}));
        EXPECT_EQ(nl.neighbors, (std::vector<std::int32_t>{0}));
        EXPECT_EQ(nl.shifts, (std::vector<std::int32_t>{0, 0, 0}));
        EXPECT_EQ(nl.displacements, (std::vector<double>{0, 0, 0}));
        EXPECT_EQ(nl.squared_distances, (std::vector<double>{0}));
    }
}

// With the cutoff equal to the edge, the six face images at exactly d² = 100 pass the ≤ test,
// giving 7 pairs with the self pair. Edge images at d² = 200 do not pass, which the s ≤ 1 check
// confirms.
TEST(NeighborList, CutoffIsInclusiveButPruningIsStrict) {
    OwnedBatch ob;
    ob.add(cube(10.0), {0, 0, 0});
    const NeighborList nl = search(ob, 10.0);
    ASSERT_EQ(nl.row_offsets, (std::vector<std::int64_t>{0, 7}));
    int self = 0;
    for (int p = 0; p < 7; ++p) {
        const int s = std::abs(nl.shifts[3 * p]) + std::abs(nl.shifts[3 * p + 1]) +
                      std::abs(nl.shifts[3 * p + 2]);
        EXPECT_EQ(nl.squared_distances[p], s == 0 ? 0.0 : 100.0);
        self += s == 0;
        EXPECT_LE(s, 1);
    }
    EXPECT_EQ(self, 1);
    // Bins run z, then y, then x; inside a bin, images keep list order.
    EXPECT_EQ(nl.shifts, (std::vector<std::int32_t>{0, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0,
                                                    0, 0, 0,  1, 0,  1, 0,  1, 0, 0}));

    // Pruning keeps an image only if it lies strictly within the cutoff of some atom, so the face
    // images at exactly 10 go and only the self pair is left.
    const NeighborList pruned = search(ob, 10.0, true);
    EXPECT_EQ(pruned.row_offsets, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(pruned.shifts, (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(NeighborList, RejectsBadCutoffAndSingularCell) {
    OwnedBatch ob;
    ob.add(cube(10.0), {0, 0, 0});
    // Zero, negative, infinite and NaN cutoffs must all give the same message, from both the batch
    // entry point and the single-structure one.
    for (double c :
         {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(invalid_message([&] { search(ob, c); }), "neighbor cutoff must be finite and positive");
        NeighborList one;
        EXPECT_EQ(invalid_message([&] {
                      // Structure index 0, with no control, using the single_pass fill scheme.
                      search_structure_neighbors(one, ob.view(), 0, nullptr,
                                                 neighbor_search(c, PairFill::single_pass));
                  }),
                  "neighbor cutoff must be finite and positive");
    }
    OwnedBatch flat;
    // The third row is zero, so the determinant is 0. This atomless structure comes first, and its
    // cell is still rejected even though the second structure is valid.
    flat.add({10, 0, 0, 0, 10, 0, 0, 0, 0}, {});
    flat.add(cube(10.0), {0, 0, 0});
    EXPECT_EQ(invalid_message([&] { search(flat, 3.0); }), "cell matrix is singular");
}

TEST(NeighborList, BatchHasBatchWideIndicesAndEmptyStructures) {
    OwnedBatch ob;
    ob.add(cube(10.0), {0, 0, 0, 1, 0, 0});
    ob.add(cube(8.0), {});
    ob.add(cube(9.0), {0, 0, 0, 0, 1.5, 0, 4, 4, 4});
    const NeighborList nl = search(ob, 2.0);
    // Five atoms in all, so there are six offsets; the empty middle structure adds no row.
    ASSERT_EQ(nl.row_offsets.size(), 6u);
    EXPECT_EQ(nl.row_offsets[0], 0);
    for (std::int64_t i = 0; i < 5; ++i) {
        // Atoms 0 and 1 belong to structure 0, so their neighbours must lie in [0, 2). Atoms 2 to
        // 4 belong to structure 2, so their neighbours must lie in [2, 5).
        const std::int64_t lo = i < 2 ? 0 : 2, hi = i < 2 ? 2 : 5;
        for (std::int64_t p = nl.row_offsets[i]; p < nl.row_offsets[i + 1]; ++p) {
            EXPECT_GE(nl.neighbors[p], lo);
            EXPECT_LT(nl.neighbors[p], hi);
        }
    }
    EXPECT_EQ(nl.row_offsets[2] - nl.row_offsets[1], 2);  // itself and atom 0
    // Atom 4 at (4,4,4) lies about 6.2 from atom 3 at (0,1.5,0), since sqrt(16 + 6.25 + 16) =
    // sqrt(38.25). Its own images are 9 away, so with cutoff 2 only the self pair remains.
    EXPECT_EQ(nl.row_offsets[5] - nl.row_offsets[4], 1);  // isolated

    // Each structure alone gives the same rows, with indices from 0.
    StructureBatch full = ob.view();
    std::int64_t local[2];
    // single_structure_view takes structure 2 of the batch, using the two-element array local. Its
    // atoms are indexed from 0, so adding 2, the batch index of that structure's first atom, maps
    // them back to batch indices.
    const StructureBatch third = single_structure_view(full, 2, local);
    NeighborList alone;
    build_batch_neighbor_list(alone, third, nullptr, neighbor_search(2.0, PairFill::count_then_fill));
    ASSERT_EQ(alone.row_offsets.size(), 4u);
    // Compared pair by pair, so the single structure must also give the same order as its rows
    // inside the batch. This holds even though it uses count_then_fill.
    for (std::size_t p = 0; p < alone.neighbors.size(); ++p)
        EXPECT_EQ(alone.neighbors[p] + 2, nl.neighbors[nl.row_offsets[2] + p]);

    OwnedBatch none;
    none.numbers = {1, 1};
    // Atoms are set directly with no add call, so no structure holds them. The search still gives
    // one empty row per atom.
    none.positions = {0, 0, 0, 1, 1, 1};
    const NeighborList empty = search(none, 3.0);
    EXPECT_EQ(empty.row_offsets, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_TRUE(empty.neighbors.empty() && empty.displacements.empty());
}

TEST(NeighborList, FillSchemesAndShiftOptionAgree) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 5; ++trial) {
        OwnedBatch ob = random_structure(rng, 20);
        OwnedBatch two = ob;
        // A non-orthogonal second cell with rows (7,0.5,0), (0,6,0) and (1,0,8), holding two
        // atoms.
        two.add({7, 0.5, 0, 0, 6, 0, 1, 0, 8}, {0.1, 0.2, 0.3, 3, 3, 3});
        for (const OwnedBatch* b : {&ob, &two}) {
            const NeighborList one = search(*b, 4.5, false, 1);
            expect_same(one, search(*b, 4.5, false, 0));
            expect_same(one, search(*b, 4.5, false, -2));
            expect_same(one, search(*b, 4.5, false, 8));
            NeighborSearchParameters no_shifts = neighbor_search(4.5, PairFill::single_pass);
            // With with_shifts off, the shift array stays empty, while neighbours and
            // displacements match the run that has shifts.
            no_shifts.with_shifts = false;
            NeighborList bare;
            build_batch_neighbor_list(bare, b->view(), nullptr, no_shifts);
            EXPECT_TRUE(bare.shifts.empty());
            EXPECT_EQ(bare.neighbors, one.neighbors);
            EXPECT_EQ(bare.displacements, one.displacements);
            expect_same(search(*b, 4.5, true, 1), search(*b, 4.5, true, 0));
        }
    }
}

// Dense enough that the pairs the counting scan remembers run over several
// of its blocks, with rows that straddle a block's end.
TEST(NeighborList, FillSchemesAgreeOnLongLists) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 22.0);
    std::vector<double> pos;
    // 3000 coordinates make 1000 atoms spread uniformly over [0, 22).
    for (int i = 0; i < 3 * 1000; ++i) pos.push_back(u(rng));
    OwnedBatch ob;
    ob.add(cube(22.0), pos);
    const NeighborList one = search(ob, 8.0, false, 1);
    // Expected size is about 1000 atoms times 0.094 atoms per unit volume times 2145 (the volume
    // of a sphere of radius 8), roughly 201,000 pairs. That is above 3 << 16 = 196,608.
    EXPECT_GT(one.neighbors.size(), std::size_t(3) << 16);
    expect_same(one, search(ob, 8.0, false, 0));
    NeighborSearchParameters no_shifts = neighbor_search(8.0, PairFill::count_then_fill);
    no_shifts.with_shifts = false;
    NeighborList bare;
    build_batch_neighbor_list(bare, ob.view(), nullptr, no_shifts);
    EXPECT_TRUE(bare.shifts.empty());
    EXPECT_EQ(bare.row_offsets, one.row_offsets);
    EXPECT_EQ(bare.neighbors, one.neighbors);
    EXPECT_EQ(bare.displacements, one.displacements);
    EXPECT_EQ(bare.squared_distances, one.squared_distances);
}

TEST(NeighborList, PruningKeepsEveryPair) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 5; ++trial) {
        OwnedBatch ob = random_structure(rng, 12);
        const NeighborList full = search(ob, 5.0);
        const NeighborList pruned = search(ob, 5.0, true);
        // Same pairs as a set: pruning may change the order but must not drop or add any (centre,
        // neighbour, shift).
        EXPECT_EQ(pair_set(full), pair_set(pruned));
        for (std::size_t p = 0; p < full.squared_distances.size(); ++p)
            EXPECT_LE(full.squared_distances[p], 25.0);
    }
}

TEST(NeighborList, CancelledControlStopsTheSearch) {
    OwnedBatch ob;
    ob.add(cube(10.0), {0, 0, 0});
    ob.add(cube(10.0), {1, 1, 1});
    auto ctl = std::make_shared<ComputeControl>();
    // The control is cancelled before any search starts. Both the two-structure batch and the
    // single-structure batch must throw, with either thread setting.
    ctl->cancel();
    for (int threads : {0, 1}) {
        EXPECT_THROW(search(ob, 3.0, false, threads, ctl), CancelledError);
        OwnedBatch single;
        single.add(cube(10.0), {0, 0, 0});
        EXPECT_THROW(search(single, 3.0, false, threads, ctl), CancelledError);
    }
}

TEST(NeighborList, HugeRangesFailCleanly) {
    const std::string msg = "neighbor search is too large for this cell and cutoff";
    OwnedBatch ob;
    ob.add(cube(10.0), {0, 0, 0});
    // Against a cube of edge 10, a cutoff of 1e12 or 1e300 would need image ranges of 1e11 cells
    // and more per axis.
    EXPECT_EQ(invalid_message([&] { search(ob, 1e12); }), msg);
    EXPECT_EQ(invalid_message([&] { search(ob, 1e300); }), msg);
    OwnedBatch sparse;
    sparse.add(cube(1e9), {0, 0, 0, 5e8, 5e8, 5e8});
    // Atoms 5e8 apart per axis with a cutoff of 1 would need a bin grid of about 5e8 cells per
    // axis if bins are cutoff-sized, as in pruned_reference.
    EXPECT_EQ(invalid_message([&] { search(sparse, 1.0); }), msg);
    OwnedBatch far;
    far.add(cube(1.0), {0, 0, 0, 1e12, 0, 0});
    // An atom at fractional coordinate 1e12 widens the fractional spread, which in
    // pruned_reference's range formula means about 1e12 shifts per axis.
    EXPECT_EQ(invalid_message([&] { search(far, 0.5); }), msg);
}

TEST(NeighborList, NonFinitePositionsStayInsideTheGrid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    OwnedBatch ob;
    // Atoms 1, 2 and 3 each have at least one NaN or infinite coordinate; only atom 0 is finite.
    ob.add(cube(10.0), {0, 0, 0, nan, 1, 1, inf, 0, 0, 1, -inf, nan});
    for (bool prune : {false, true})
        for (int threads : {0, 1}) {
            const NeighborList nl = search(ob, 3.0, prune, threads);
            ASSERT_EQ(nl.row_offsets.size(), 5u);
            EXPECT_EQ(nl.row_offsets[1], 1);  // the finite atom keeps its self pair
            // An offset of 1 at the end means rows 1 to 3 are empty, so no pair, not even a self
            // pair, involves a non-finite atom.
            EXPECT_EQ(nl.row_offsets[4], 1);  // non-finite atoms pair with nothing
            EXPECT_EQ(nl.neighbors[0], 0);
        }
}

TEST(NeighborList, UnwrappedAtomsLoseNoPair) {
    // Fractional coordinates spanning several cells need larger shifts.
    OwnedBatch wrapped, unwrapped;
    wrapped.add(cube(5.0), {0.5, 0.5, 0.5, 4.5, 4.5, 4.5, 2.5, 0.1, 4.9});
    // Atom 1 is moved by (+3, -2, +1) whole cell vectors, so its neighbours pair with it through
    // different shifts.
    unwrapped.add(cube(5.0), {0.5, 0.5, 0.5, 4.5 + 15.0, 4.5 - 10.0, 4.5 + 5.0, 2.5, 0.1, 4.9});
    const NeighborList a = search(wrapped, 4.0);
    const NeighborList b = search(unwrapped, 4.0);
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    auto distances = [](const NeighborList& nl, std::size_t i) {
        std::multiset<std::pair<std::int32_t, long long>> d;
        for (std::int64_t p = nl.row_offsets[i]; p < nl.row_offsets[i + 1]; ++p)
            d.emplace(nl.neighbors[p], std::llround(nl.squared_distances[p] * 1e6));
        return d;
    };
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(distances(a, i), distances(b, i)) << i;
}

TEST(NeighborList, PrunedImagesComeFromFractionalCoordinates) {
    std::mt19937_64 rng(5);
    const OwnedBatch ob = random_structure(rng, 9);
    // Cell rows and positions of the only structure are read straight from the owned arrays.
    const double* c = ob.cells.data();
    const std::array<double, 9> inv = inverse_cell(c);
    const NeighborList nl = search(ob, 4.0, true);
    const double* r = ob.positions.data();
    for (std::int64_t i = 0; i < 9; ++i)
        for (std::int64_t p = nl.row_offsets[i]; p < nl.row_offsets[i + 1]; ++p) {
            const std::int32_t k = nl.neighbors[p];
            const std::int32_t* s = &nl.shifts[3 * p];
            double f[3], image[3];
            for (int j = 0; j < 3; ++j)
                f[j] = (r[3 * k] * inv[j] + r[3 * k + 1] * inv[3 + j]) + r[3 * k + 2] * inv[6 + j];
            const bool zero = s[0] == 0 && s[1] == 0 && s[2] == 0;
            for (int j = 0; j < 3; ++j) {
                const double fa = f[0] + s[0], fb = f[1] + s[1], fc = f[2] + s[2];
                // A zero shift uses the Cartesian position as given. Any other shift rebuilds the
                // image as (f + s) times the cell rows, adding the a and b terms before the c
                // term.
                image[j] = zero ? r[3 * k + j] : (fa * c[j] + fb * c[3 + j]) + fc * c[6 + j];
                EXPECT_EQ(nl.displacements[3 * p + j], image[j] - r[3 * i + j]) << i << " " << p;
            }
        }
}

namespace {

// One candidate periodic copy: the atom's index, the integer shift that produces it, and its
// Cartesian position.
struct Image {
    std::int32_t atom;
    std::int32_t shift[3];
    double p[3];
};

std::int64_t bin_of(double v, double lower, double size, std::int64_t count) {
    // Truncates toward zero, then clamps into [0, count-1]. For example, (v - lower) / size = 2.7
    // gives bin 2, and -0.4 also lands in bin 0, so atoms just outside the grid fall into its edge
    // bins.
    const std::int64_t i = static_cast<std::int64_t>(std::trunc((v - lower) / size));
    return std::min(std::max<std::int64_t>(i, 0), count - 1);
}

// The pruned search written out directly: the zero-shift images first, then
// every other shift whose image lies strictly within the cutoff of some atom
// (tested against all atoms), the counting-sort grid over what is kept, and
// the z, y, x bin scan of each centre.
NeighborList pruned_reference(const OwnedBatch& ob, double cutoff) {
    const double* c = ob.cells.data();
    const std::array<double, 9> inv = inverse_cell(c);
    const std::int64_t n = static_cast<std::int64_t>(ob.numbers.size());
    const double* r = ob.positions.data();
    std::vector<double> f(3 * n);
    int range[3];
    for (int j = 0; j < 3; ++j) {
        double lo = 1e300, hi = -1e300;
        for (std::int64_t k = 0; k < n; ++k) {
            // Fractional coordinates use the same bracketed order as the search; lo and hi track
            // their spread along axis j.
            f[3 * k + j] = (r[3 * k] * inv[j] + r[3 * k + 1] * inv[3 + j]) + r[3 * k + 2] * inv[6 + j];
            lo = std::min(lo, f[3 * k + j]);
            hi = std::max(hi, f[3 * k + j]);
        }
        // col is the length of column j of the inverse, that is, one over the spacing of lattice
        // planes along axis j.
        const double col = std::sqrt(inv[j] * inv[j] + inv[3 + j] * inv[3 + j] + inv[6 + j] * inv[6 + j]);
        // Shifts per axis are the cutoff measured in plane spacings plus the fractional spread, at
        // least 1. For example, a cube of 6 with cutoff 4 and spread 0.8 gives floor(4/6 + 1) = 1.
        range[j] = static_cast<int>(std::floor(cutoff * col + std::max(1.0, hi - lo)));
    }
    std::vector<Image> images;
    for (std::int32_t k = 0; k < n; ++k)
        images.push_back({k, {0, 0, 0}, {r[3 * k], r[3 * k + 1], r[3 * k + 2]}});
    for (int l = -range[0]; l <= range[0]; ++l)
        for (int m = -range[1]; m <= range[1]; ++m)
            for (int q = -range[2]; q <= range[2]; ++q) {
                if (l == 0 && m == 0 && q == 0) continue;
                for (std::int32_t k = 0; k < n; ++k) {
                    // The stored shift is the negative of the loop offset, so the image's
                    // fractional coordinate is f plus its shift, as the search reports it.
                    Image im{k, {-l, -m, -q}, {}};
                    const double fa = f[3 * k] - l, fb = f[3 * k + 1] - m, fc = f[3 * k + 2] - q;
                    for (int j = 0; j < 3; ++j) im.p[j] = (fa * c[j] + fb * c[3 + j]) + fc * c[6 + j];
                    bool keep = false;
                    for (std::int64_t a = 0; a < n; ++a) {
                        const double dx = im.p[0] - r[3 * a], dy = im.p[1] - r[3 * a + 1],
                                     dz = im.p[2] - r[3 * a + 2];
                        // Strict < when keeping an image, unlike the ≤ used for pairs below; this
                        // is why a face image at exactly the cutoff is pruned. Adding dz² after
                        // dx² + dy² follows the search's order.
                        keep = keep || dz * dz + (dx * dx + dy * dy) < cutoff * cutoff;
                    }
                    if (keep) images.push_back(im);
                }
            }
    double lower[3], size[3];
    std::int64_t count[3];
    for (int j = 0; j < 3; ++j) {
        double lo = 1e300, hi = -1e300;
        for (const Image& im : images) lo = std::min(lo, im.p[j]), hi = std::max(hi, im.p[j]);
        // Bounds are widened by 1e-10 on each side so the extreme images fall inside the grid.
        lower[j] = lo - 1e-10;
        const double extent = (hi + 1e-10) - lower[j];
        // Number of bins is the number of whole cutoffs in the extent, at least 1. Bin size is at
        // least the cutoff, so looking one bin each way covers every pair within reach. For
        // example, an extent of 13 with cutoff 4 gives 3 bins of about 4.33.
        count[j] = std::max<std::int64_t>(1, static_cast<std::int64_t>(extent / cutoff));
        size[j] = std::max(extent / static_cast<double>(count[j]), cutoff);
    }
    std::vector<std::int64_t> key(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        std::int64_t b[3];
        for (int j = 0; j < 3; ++j) b[j] = bin_of(images[i].p[j], lower[j], size[j], count[j]);
        // Bin index with x varying fastest, then y, then z.
        key[i] = b[0] + count[0] * (b[1] + count[1] * b[2]);
    }
    NeighborList out;
    out.row_offsets.push_back(0);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t b[3];
        // Centres are the real atoms at their given positions, clamped into the image grid.
        for (int j = 0; j < 3; ++j) b[j] = bin_of(r[3 * k + j], lower[j], size[j], count[j]);
        // Bins are scanned z outermost and x innermost. The linear pass over images keeps list
        // order within each bin, and together these fix the pair order the test checks.
        for (std::int64_t z = std::max<std::int64_t>(0, b[2] - 1); z <= std::min(b[2] + 1, count[2] - 1);
             ++z)
            for (std::int64_t y = std::max<std::int64_t>(0, b[1] - 1);
                 y <= std::min(b[1] + 1, count[1] - 1); ++y)
                for (std::int64_t x = std::max<std::int64_t>(0, b[0] - 1);
                     x <= std::min(b[0] + 1, count[0] - 1); ++x)
                    for (std::size_t i = 0; i < images.size(); ++i) {
                        if (key[i] != x + count[0] * (y + count[1] * z)) continue;
                        const double d[3] = {images[i].p[0] - r[3 * k], images[i].p[1] - r[3 * k + 1],
                                             images[i].p[2] - r[3 * k + 2]};
                        const double d2 = d[2] * d[2] + (d[0] * d[0] + d[1] * d[1]);
                        // Written as a negated ≤ so that a NaN distance is also skipped.
                        if (!(d2 <= cutoff * cutoff)) continue;
                        out.neighbors.push_back(images[i].atom);
                        out.shifts.insert(out.shifts.end(), images[i].shift, images[i].shift + 3);
                        out.displacements.insert(out.displacements.end(), d, d + 3);
                        out.squared_distances.push_back(d2);
                    }
        out.row_offsets.push_back(static_cast<std::int64_t>(out.neighbors.size()));
    }
    return out;
}

}  // namespace

TEST(NeighborList, PrunedPairsComeInTheOrderOfThePrunedImageList) {
    std::mt19937_64 rng(23);
    for (int trial = 0; trial < 4; ++trial) {
        // Structures of 6, 9, 12 and 15 atoms with cutoffs 3.5 to 6.5; the pruned search must
        // match the reference in content and order, for both thread settings.
        const OwnedBatch ob = random_structure(rng, 6 + 3 * trial);
        const double cutoff = 3.5 + trial;
        const NeighborList want = pruned_reference(ob, cutoff);
        for (int threads : {0, 1}) {
            const NeighborList got = search(ob, cutoff, true, threads);
            expect_same(got, want);
        }
    }
}

namespace {

using PairValues = std::map<PairKey, std::array<double, 4>>;

// Maps each (centre, neighbour, shift) to its displacement and squared distance. Comparing two
// maps checks the values bit for bit while ignoring pair order. A repeated key would overwrite the
// earlier entry.
PairValues pair_values(const NeighborList& nl) {
    PairValues out;
    for (std::size_t i = 0; i + 1 < nl.row_offsets.size(); ++i)
        for (std::int64_t p = nl.row_offsets[i]; p < nl.row_offsets[i + 1]; ++p)
            out[{static_cast<std::int64_t>(i), nl.neighbors[p], nl.shifts[3 * p], nl.shifts[3 * p + 1],
                 nl.shifts[3 * p + 2]}] = {nl.displacements[3 * p], nl.displacements[3 * p + 1],
                                           nl.displacements[3 * p + 2], nl.squared_distances[p]};
    return out;
}

}  // namespace

// Atoms several cells out are searched wrapped; the pruned list they give must
// still be the one the complete image list gives, to the bit, order aside.
TEST(NeighborList, PrunedListOfFarUnwrappedAtomsIsComplete) {
    std::mt19937_64 rng(29);
    std::uniform_int_distribution<int> cells(-3, 3);
    for (int trial = 0; trial < 3; ++trial) {
        OwnedBatch ob = random_structure(rng, 7);
        for (std::size_t k = 0; k < 7; ++k) {
            // Every atom moves by up to three whole cell vectors along each axis. Atom 0 always
            // moves +3 along the first and atom 1 moves -3 along the third, so the extreme moves
            // occur in every trial.
            const int move[3] = {k == 0 ? 3 : cells(rng), cells(rng), k == 1 ? -3 : cells(rng)};
            for (int j = 0; j < 3; ++j)
                ob.positions[3 * k + j] += move[0] * ob.cells[j] + move[1] * ob.cells[3 + j] +
                                           move[2] * ob.cells[6 + j];
        }
        const double cutoff = 3.5 + trial;
        const PairValues want = pair_values(pruned_reference(ob, cutoff));
        for (int threads : {0, 1}) {
            const PairValues got = pair_values(search(ob, cutoff, true, threads));
            EXPECT_EQ(got, want) << trial;
        }
    }
}

namespace {

bool rows_monotonic(const NeighborList& nl) {
    // Offsets must start at 0 and never decrease, even when a search stops partway.
    return std::is_sorted(nl.row_offsets.begin(), nl.row_offsets.end()) && nl.row_offsets.front() == 0;
}

}  // namespace

// Another thread cancels and resets the shared control while searches run:
// each search either fails with CancelledError or returns the whole list, and
// never writes past the slots it sized (the sanitizer build checks that).
TEST(NeighborList, ControlCancelledAndResetMidSearch) {
    std::mt19937_64 rng(31);
    OwnedBatch one = random_structure(rng, 150);
    OwnedBatch several = one;
    // Extra structures of three and two atoms, so a cancellation can land between structures as
    // well as inside the first one.
    several.add(cube(7.0), {0.5, 0.5, 0.5, 3, 3, 3, 6, 1, 2});
    several.add(cube(9.0), {1, 2, 3, 4, 5, 6});
    const ControlPtr ctl = std::make_shared<ComputeControl>();
    std::atomic<bool> stop{false};
    // Cancelled for a moment, then clear for longer: a search then sees the
    // flag set at one read and clear at the next.
    const auto spin = [](int us) {
        // Busy-waits instead of sleeping, so that the 2 µs cancelled window stays short.
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    std::thread toggler([&] {
        while (!stop.load()) {
            ctl->cancel();
            spin(2);
            // Clears the cancellation for about 100 µs before the next cancel.
            ctl->reset(0);
            spin(100);
        }
    });
    int cancelled = 0, finished = 0;
    for (const OwnedBatch* b : {&one, &several})
        for (int threads : {0, 1}) {
            // Reference lists are built without the control, so the toggling cannot cut them
            // short.
            const NeighborList want = search(*b, 4.5, false, threads);
            for (int trial = 0; trial < 15; ++trial) {
                NeighborList got;
                try {
                    // A search that finishes while the control is being toggled must equal the
                    // reference exactly.
                    got = search(*b, 4.5, false, threads, ctl);
                } catch (const CancelledError&) {
                    ++cancelled;
                    continue;
                }
                ++finished;
                expect_same(got, want);
            }
            // The per-structure result stays consistent when the search gives up.
            for (int trial = 0; trial < 10; ++trial) {
                NeighborList part;
                try {
                    // part is new for each trial, and its rows are checked whether or not the
                    // search threw.
                    search_structure_neighbors(part, b->view(), 0, ctl,
                                               neighbor_search(4.5, pair_fill_for_threads(threads)));
                } catch (const CancelledError&) {
                }
                EXPECT_TRUE(rows_monotonic(part));
            }
        }
    stop = true;
    // The toggler is stopped and joined before the captured control and flag go out of scope.
    toggler.join();
    EXPECT_GT(cancelled + finished, 0);
}

// A cutoff far beyond the cell: millions of images and, per centre, hundreds
// of thousands of candidates. A control cancelled before the search stops it
// while it is still listing the images, for every route through it, long
// before the list could have been built (which takes the better part of a
// second here).
TEST(NeighborList, CancelledControlStopsALongCutoffSearchPromptly) {
    OwnedBatch ob;
    ob.add(cube(5.0), {0.3, 1.1, 2.0, 3.9, 4.2, 0.7});
    OwnedBatch spread;
    // Same two atoms, with the second moved by +8 and -7 cell vectors, so the fractional spread
    // adds to the image range.
    spread.add(cube(5.0), {0.3, 1.1, 2.0, 3.9 + 40.0, 4.2, 0.7 - 35.0});
    auto ctl = std::make_shared<ComputeControl>();
    ctl->cancel();
    for (const OwnedBatch* b : {&ob, &spread})
        for (bool prune : {false, true})
            for (int threads : {0, 1}) {
                const auto start = std::chrono::steady_clock::now();
                // Cutoff 250 in a cube of edge 5 means about 50 cells each way, so roughly 101³ ≈
                // 1.03 million shifts per atom.
                EXPECT_THROW(search(*b, 250.0, prune, threads, ctl), CancelledError);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // A 50 ms budget, compared with the better part of a second for the full build.
                EXPECT_LT(seconds, 0.05) << "prune " << prune << " threads " << threads;
            }
}

// The same control toggled while searches with a long cutoff run: a search
// now stops inside one centre's candidates or pairs, and still either fails
// with CancelledError, leaving monotonic rows, or returns the whole list.
TEST(NeighborList, ControlCancelledAndResetInsideOneCentre) {
    OwnedBatch ob;
    ob.add(cube(5.0), {0.3, 1.1, 2.0, 3.9, 4.2, 0.7});
    const ControlPtr ctl = std::make_shared<ComputeControl>();
    std::atomic<bool> stop{false};
    // Cancelled for 50 µs, then clear for 1.5 ms, which is long enough for a search to start and
    // then be cut inside one centre.
    std::thread toggler([&] {
        while (!stop.load()) {
            ctl->cancel();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ctl->reset(0);
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
    });
    int cancelled = 0, finished = 0;
    for (bool prune : {false, true})
        for (int threads : {0, 1}) {
            const NeighborList want = search(ob, 90.0, prune, threads);
            // A sphere of radius 90 holds about 3.05 million volume units, or about 24,400 cells
            // of volume 125. With two atoms per cell that is roughly 48,900 pairs per centre, well
            // above 20,000.
            ASSERT_GT(want.row_offsets[1], 20000);
            for (int trial = 0; trial < 6; ++trial) {
                NeighborSearchParameters p = neighbor_search(90.0, pair_fill_for_threads(threads));
                p.prune_images = prune;
                NeighborList got;
                try {
                    search_structure_neighbors(got, ob.view(), 0, ctl, p);
                } catch (const CancelledError&) {
                    ++cancelled;
                    EXPECT_TRUE(rows_monotonic(got));
                    continue;
                }
                ++finished;
                expect_same(got, want);
            }
        }
    stop = true;
    toggler.join();
    // At least one of the 24 searches must have been caught by a cancellation.
    EXPECT_GT(cancelled, 0);
}
