/*
 * Tests search_in_chunks, which splits a batch's neighbor search into runs of whole structures
 * that fit a byte budget and hands each run to a kernel callback, together with the descriptor
 * drivers built on it. A collector copies each chunk's pairs atom by atom into one list, so it can
 * be compared bit for bit with build_batch_neighbor_list run on the whole batch. Other tests check
 * that the search's refusals come before any kernel runs, that a kernel failure is reported only
 * after every structure has been searched, and that a cancel through ComputeControl and
 * CancelLatch stops later chunks. The budget override set with set_pair_chunk_bytes is
 * process-wide, so run_with_budget always puts it back to 0, the default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculators/quorl_mlff/quorl_mlff_calculator.hpp"
#include "calculators/soap_turbo/soap_turbo_calculator.hpp"
#include "core/batch_chunks.hpp"
#include "core/checks.hpp"
#include "functions/ead/ead.hpp"
#include "functions/featomic/featomic_pairs.hpp"
#include "functions/featomic/featomic_parameters.hpp"
#include "functions/featomic/featomic_spherical.hpp"
#include "functions/mbtr/mbtr.hpp"
#include "functions/pyxtal/pyxtal_descriptors.hpp"
#include "functions/pyxtal/pyxtal_parameters.hpp"
#include "messages.hpp"
#include "owned_batch.hpp"
#include "potentials/mtp/mtp_calculator.hpp"

using namespace nimbrel;

namespace {

using test_support::message_of;
using test_support::OwnedBatch;

// Structures of 0 to 9 atoms in skewed cells, some atoms a little outside,
// with runs of empty structures at the start, in the middle and at the end.
OwnedBatch mixed_batch(std::uint64_t seed, int n_structures) {
    // A fixed seed gives the same batch on every run, so a failing budget or variant can be
    // reproduced.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> atoms(0, 9);
    OwnedBatch ob;
    for (int s = 0; s < n_structures; ++s) {
        std::vector<double> cell = {5, 0, 0, 0, 5, 0, 0, 0, 5};
        // Each of the nine cell entries moves by up to ±0.8, so the lattice vectors are skewed
        // rather than orthogonal, while the diagonal stays between 4.2 and 5.8.
        for (double& v : cell) v += 0.8 * u(rng);
        // For 40 structures the empty ones are 0, 1, 20, 21 and 39, so chunks have to carry empty
        // structures at both ends and in the middle.
        const bool empty = s < 2 || s == n_structures / 2 || s == n_structures / 2 + 1 ||
                           s == n_structures - 1;
        // Non-empty slots can still draw 0 atoms, so empties also appear at random places.
        const int n = empty ? 0 : atoms(rng);
        std::vector<double> pos;
        for (int i = 0; i < n; ++i) {
            // Fractional coordinates fall in [-0.1, 1.1], which puts some atoms just outside the
            // cell.
            const double f[3] = {0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng)};
            // Cartesian component j sums the fractional coordinates times component j of each
            // lattice vector, so the cell is read as three row vectors.
            for (int j = 0; j < 3; ++j)
                pos.push_back(f[0] * cell[j] + f[1] * cell[3 + j] + f[2] * cell[6 + j]);
        }
        // The add helper gives every atom atomic number 1 and makes the structure periodic in all
        // three directions.
        ob.add(cell, pos);
    }
    return ob;
}

// Compares the raw bytes, so -0.0 against 0.0, or NaNs with different payloads, count as
// different; memcmp is skipped for empty vectors, where data() may be null.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// first and last bound a half-open range of structures; pairs is how many pairs the kernel was
// handed for it.
struct Chunk {
    std::int64_t first, last, pairs;
};

// The chunks' pairs, atom by atom, laid end to end: they must be the
// whole-batch list itself.
struct Collected {
    NeighborList list;
    std::vector<Chunk> chunks;
};

// Every chunk's pairs are appended in the order the chunks arrive, so the rebuilt list matches the
// reference only if the chunks come in structure order.
Collected collect(const OwnedBatch& ob, const NeighborSearchParameters& search, std::int64_t budget,
                  const ControlPtr& control = nullptr) {
    const StructureBatch b = ob.view();
    Collected c;
    // Global row offsets start at zero and are filled in one atom at a time as each chunk's atoms
    // arrive.
    c.list.row_offsets.assign(static_cast<std::size_t>(b.n_atoms + 1), 0);
    NeighborList chunk;
    CancelLatch latch(control);
    search_in_chunks(
        chunk, b, control, latch, search,
        [&](std::int64_t first, std::int64_t last) {
            // The chunk list is indexed by global atom number even though it holds only one
            // chunk's pairs, so its row_offsets always spans the whole batch.
            ASSERT_EQ(chunk.row_offsets.size(), static_cast<std::size_t>(b.n_atoms + 1));
            const std::int64_t a0 = b.offsets[first], a1 = b.offsets[last];
            // The chunk's pairs start at the front of the chunk list: its first atom's row begins
            // at 0.
            if (a1 > a0) EXPECT_EQ(chunk.row_offsets[a0], 0);
            // A chunk made only of empty structures has no atoms to index, so its pair count is
            // taken as 0.
            const std::int64_t pairs = a1 > a0 ? chunk.row_offsets[a1] : 0;
            EXPECT_EQ(static_cast<std::int64_t>(chunk.neighbors.size()), pairs);
            for (std::int64_t i = a0; i < a1; ++i) {
                const std::int64_t p0 = chunk.row_offsets[i], p1 = chunk.row_offsets[i + 1];
                // Each global offset extends the previous atom's, which was set by this chunk or
                // by an earlier one.
                c.list.row_offsets[i + 1] = c.list.row_offsets[i] + (p1 - p0);
                c.list.neighbors.insert(c.list.neighbors.end(), chunk.neighbors.begin() + p0,
                                        chunk.neighbors.begin() + p1);
                // Shifts are copied only when the search records them, so without shifts both
                // lists keep their shift vectors as they are.
                if (search.with_shifts)
                    c.list.shifts.insert(c.list.shifts.end(), chunk.shifts.begin() + 3 * p0,
                                         chunk.shifts.begin() + 3 * p1);
                c.list.displacements.insert(c.list.displacements.end(),
                                            chunk.displacements.begin() + 3 * p0,
                                            chunk.displacements.begin() + 3 * p1);
                c.list.squared_distances.insert(c.list.squared_distances.end(),
                                                chunk.squared_distances.begin() + p0,
                                                chunk.squared_distances.begin() + p1);
            }
            // The pair count is kept so the test can check each chunk against the budget.
            c.chunks.push_back({first, last, pairs});
        },
        budget);
    return c;
}

// The reference: one search over the whole batch, with no control.
NeighborList whole(const OwnedBatch& ob, const NeighborSearchParameters& search) {
    NeighborList nl;
    build_batch_neighbor_list(nl, ob.view(), nullptr, search);
    return nl;
}

void expect_same_list(const NeighborList& a, const NeighborList& b) {
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    EXPECT_EQ(a.neighbors, b.neighbors);
    EXPECT_EQ(a.shifts, b.shifts);
    EXPECT_TRUE(same_bits(a.displacements, b.displacements));
    EXPECT_TRUE(same_bits(a.squared_distances, b.squared_distances));
}

// Starts from neighbor_search's defaults and then sets image pruning and shift recording.
NeighborSearchParameters params(double cutoff, PairFill fill, bool prune, bool shifts) {
    NeighborSearchParameters p = neighbor_search(cutoff, fill);
    p.prune_images = prune;
    p.with_shifts = shifts;
    return p;
}

// Atom count of the structures in [first, last), taken from the batch's atom offsets.
std::int64_t atoms_of(const StructureBatch& b, std::int64_t first, std::int64_t last) {
    return b.offsets[last] - b.offsets[first];
}

}  // namespace

// Whatever the budget, the chunks cover the structures in order and their
// pairs are the whole-batch list's, bit for bit, in every search variant.
TEST(BatchChunks, ChunksReassembleTheWholeBatchList) {
    const OwnedBatch ob = mixed_batch(7, 40);
    const StructureBatch b = ob.view();
    // Covers both fill strategies, image pruning with a larger cutoff, and a search that records
    // no shifts.
    for (const NeighborSearchParameters& p : {params(3.5, PairFill::count_then_fill, false, true),
                                              params(3.5, PairFill::single_pass, false, true),
                                              params(4.2, PairFill::count_then_fill, true, true),
                                              params(3.5, PairFill::count_then_fill, false, false)}) {
        const NeighborList reference = whole(ob, p);
        // The bytes per pair this test uses to judge the budget: 48 with shifts, 36 without.
        const std::int64_t per_pair = p.with_shifts ? 48 : 36;
        const std::int64_t total = static_cast<std::int64_t>(reference.neighbors.size());
        // A budget of 1 byte is smaller than any structure, 40 pairs' worth gives many small
        // chunks, a third of the total gives about three chunks, and the default holds the whole
        // batch.
        for (const std::int64_t budget :
             {std::int64_t(1), per_pair * 40, per_pair * total / 3, kPairChunkBytes}) {
            const Collected c = collect(ob, p, budget);
            expect_same_list(c.list, reference);
            ASSERT_FALSE(c.chunks.empty());
            EXPECT_EQ(c.chunks.front().first, 0);
            EXPECT_EQ(c.chunks.back().last, b.n_structures);
            for (std::size_t k = 0; k < c.chunks.size(); ++k) {
                const Chunk& ch = c.chunks[k];
                EXPECT_LT(ch.first, ch.last);
                // Chunks are contiguous: each starts where the previous one ended.
                if (k > 0) EXPECT_EQ(ch.first, c.chunks[k - 1].last);
                // Over the budget only when one structure alone is.
                std::int64_t holding = 0;
                // Counts only structures with atoms; empty structures cost no pairs and can ride
                // along in any chunk.
                for (std::int64_t s = ch.first; s < ch.last; ++s) holding += atoms_of(b, s, s + 1) > 0;
                // A chunk may go over the budget only when it holds a single non-empty structure
                // that is too big on its own.
                if (ch.pairs * per_pair > budget)
                    EXPECT_EQ(holding, 1) << "chunk " << k << " budget " << budget;
                // A chunk ends only where the next structure would not fit.
                if (k + 1 < c.chunks.size())
                    EXPECT_GT((ch.pairs + c.chunks[k + 1].pairs) * per_pair, budget) << "chunk " << k;
            }
            if (budget == 1) {
                // Smaller than any structure: one structure with atoms per chunk.
                for (const Chunk& ch : c.chunks) {
                    std::int64_t holding = 0;
                    for (std::int64_t s = ch.first; s < ch.last; ++s) holding += atoms_of(b, s, s + 1) > 0;
                    EXPECT_LE(holding, 1);
                }
                // Of the 40 structures, 5 are forced empty and others may draw 0 atoms, so at
                // least 30 chunks is the bound the test expects.
                EXPECT_GE(c.chunks.size(), 30u);
            }
            // The default budget fits this whole batch, so there is exactly one chunk.
            if (budget == kPairChunkBytes) EXPECT_EQ(c.chunks.size(), 1u);
        }
    }
}

TEST(BatchChunks, OneStructureAndEmptyBatches) {
    OwnedBatch one;
    // Three atoms in a 4 Å cube.
    one.add({4, 0, 0, 0, 4, 0, 0, 0, 4}, {0, 0, 0, 1, 1, 1, 2, 0.5, 3});
    const NeighborSearchParameters p = neighbor_search(3.0, PairFill::count_then_fill);
    // Even a budget of 1 byte gives a single chunk here, because there is only one structure.
    for (const std::int64_t budget : {std::int64_t(1), kPairChunkBytes}) {
        const Collected c = collect(one, p, budget);
        expect_same_list(c.list, whole(one, p));
        ASSERT_EQ(c.chunks.size(), 1u);
    }

    OwnedBatch none;
    // With no structures at all the kernel is never called.
    const Collected c = collect(none, p, 1);
    EXPECT_TRUE(c.chunks.empty());

    OwnedBatch empties;
    // Three structures with no atoms cost no pairs, so even a 1-byte budget puts all of them in
    // one chunk, 0 to 3.
    for (int k = 0; k < 3; ++k) empties.add({4, 0, 0, 0, 4, 0, 0, 0, 4}, {});
    const Collected e = collect(empties, p, 1);
    ASSERT_EQ(e.chunks.size(), 1u);
    EXPECT_EQ(e.chunks[0].first, 0);
    EXPECT_EQ(e.chunks[0].last, 3);
}

// What the search refuses of any structure comes before the first chunk's
// kernel, even for the last structure of a batch that needs many chunks.
TEST(BatchChunks, RefusalsPrecedeEveryChunk) {
    const NeighborSearchParameters p = neighbor_search(3.0, PairFill::count_then_fill);
    OwnedBatch singular = mixed_batch(3, 12);
    // The first two lattice vectors are parallel, so the cell is singular. It is appended after 12
    // structures that take many chunks at budget 1, and still no kernel may run.
    singular.add({1, 0, 0, 2, 0, 0, 0, 0, 1}, {});
    int calls = 0;
    NeighborList list;
    auto run = [&](const OwnedBatch& ob, const NeighborSearchParameters& q) {
        CancelLatch latch(nullptr);
        search_in_chunks(
            list, ob.view(), nullptr, latch, q, [&](std::int64_t, std::int64_t) { ++calls; }, 1);
    };
    EXPECT_EQ(message_of([&] { run(singular, p); }), "cell matrix is singular");
    EXPECT_EQ(calls, 0);
    // Zero, negative, infinite and NaN cutoffs are refused for an empty batch and for a non-empty
    // one alike.
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(message_of([&] { run(OwnedBatch(), neighbor_search(bad, PairFill::count_then_fill)); }),
                  "neighbor cutoff must be finite and positive");
        EXPECT_EQ(
            message_of([&] { run(mixed_batch(3, 12), neighbor_search(bad, PairFill::count_then_fill)); }),
            "neighbor cutoff must be finite and positive");
    }
    EXPECT_EQ(calls, 0);
}

// The search's own size refusals that need no image, for a structure behind
// many chunks: refused before any chunk's kernel, and a batch whose structures
// fail in different ways fails as the whole-batch search does, with the first
// failing structure's message.
TEST(BatchChunks, SizeRefusalsPrecedeEveryChunk) {
    // With the cutoff of 3 the other structures are searched with.
    const std::vector<double> flat = {1e-9, 0, 0, 0, 1e9, 0, 0, 0, 1e9};
    // A 1e-3 cube needs about 3000 images per axis at cutoff 3, so (2·3000+1)³ ≈ 2.2e11 images,
    // beyond 32-bit indices.
    const std::vector<double> tiny = {1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3};
    const std::vector<double> singular = {1, 0, 0, 2, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        std::vector<double> cell, positions;
    };
    // The third case places its second atom outside the tiny cell, so it exercises the wrapped
    // path.
    const Case cases[] = {
        {"image range beyond 32 bits", flat, {0, 0, 0}},
        {"image list beyond 32-bit indices", tiny, {0, 0, 0, 5e-4, 5e-4, 5e-4}},
        {"wrapped image list beyond 32-bit indices", tiny, {0, 0, 0, 5.5e-3, 5e-4, 5e-4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With then_singular a singular cell follows the failing structure; the earlier size
        // failure's message must still be the one reported.
        for (const bool then_singular : {false, true}) {
            OwnedBatch ob = mixed_batch(5, 12);
            ob.add(c.cell, c.positions);
            if (then_singular) ob.add(singular, {0, 0, 0});
            // A normal structure at the end, so the failing structure is never the last in the
            // batch.
            ob.add({5, 0, 0, 0, 5, 0, 0, 0, 5}, {0, 0, 0});
            for (const bool prune : {false, true}) {
                NeighborSearchParameters p = neighbor_search(3.0, PairFill::count_then_fill);
                p.prune_images = prune;
                // The whole-batch search defines the expected message, and the chunked call must
                // match it.
                const std::string expected = message_of([&] { whole(ob, p); });
                EXPECT_EQ(expected, "neighbor search is too large for this cell and cutoff");
                int calls = 0;
                NeighborList list;
                CancelLatch latch(nullptr);
                EXPECT_EQ(message_of([&] {
                              search_in_chunks(
                                  list, ob.view(), nullptr, latch, p,
                                  [&](std::int64_t, std::int64_t) { ++calls; }, 1);
                          }),
                          expected);
                EXPECT_EQ(calls, 0);
            }
        }
    }
}

// A kernel that fails on the first chunk fails the call only once every
// structure has been searched: a later structure whose image grid the
// search refuses (not known before its images are formed) decides, as it
// would after a search of the whole batch.
TEST(BatchChunks, KernelFailuresFollowTheSearchOfEveryStructure) {
    const NeighborSearchParameters p = neighbor_search(3.0, PairFill::count_then_fill);
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far);
        OwnedBatch ob = mixed_batch(9, 12);
        // This cell is refused only once its images are formed, so the chunked call cannot reject
        // it before the first kernel runs.
        if (far) ob.add({1e12, 0, 0, 0, 5, 0, 0, 0, 5}, {0, 0, 0});
        ob.add({5, 0, 0, 0, 5, 0, 0, 0, 5}, {0, 0, 0});
        const std::string searched = message_of([&] { whole(ob, p); });
        EXPECT_EQ(searched, far ? "neighbor search is too large for this cell and cutoff" : "");
        int calls = 0;
        NeighborList list;
        CancelLatch latch(nullptr);
        EXPECT_EQ(message_of([&] {
                      search_in_chunks(
                          list, ob.view(), nullptr, latch, p,
                          [&](std::int64_t, std::int64_t) {
                              ++calls;
                              // The kernel throws on the first chunk, but the call keeps searching
                              // the remaining structures before it reports.
                              fail("kernel");
                          },
                          1);
                  }),
                  far ? searched : "kernel");
        // After the kernel fails no further kernel runs, even though the search continues.
        EXPECT_EQ(calls, 1);
    }
}

TEST(BatchChunks, CancellationStopsTheSearch) {
    const OwnedBatch ob = mixed_batch(11, 30);
    const NeighborSearchParameters p = neighbor_search(3.5, PairFill::count_then_fill);
    NeighborList list;

    // Cancelled before the call: no kernel runs.
    auto control = std::make_shared<ComputeControl>();
    // The control is already cancelled when the call starts.
    control->cancel();
    int calls = 0;
    {
        CancelLatch latch(control);
        EXPECT_THROW(
            search_in_chunks(
                list, ob.view(), control, latch, p, [&](std::int64_t, std::int64_t) { ++calls; }, 1),
            CancelledError);
    }
    EXPECT_EQ(calls, 0);

    // Seen by the kernel: nothing after that chunk is searched or run, even
    // when the control is reset again at once.
    control->reset(0);
    calls = 0;
    {
        CancelLatch latch(control);
        search_in_chunks(
            list, ob.view(), control, latch, p,
            [&](std::int64_t, std::int64_t) {
                ++calls;
                // On the third chunk the kernel cancels, lets the latch record it by polling, and
                // then resets the control; the latch keeps what it saw, so no more chunks run, and
                // the call returns without throwing.
                if (calls == 3) {
                    control->cancel();
                    EXPECT_TRUE(latch.poll());
                    control->reset(0);
                }
            },
            1);
        // The latch still reports the cancel after the control itself was reset.
        EXPECT_TRUE(latch.seen());
    }
    EXPECT_EQ(calls, 3);

    // Cancelled by another party between chunks: the next search throws.
    calls = 0;
    {
        CancelLatch latch(control);
        EXPECT_THROW(search_in_chunks(
                         list, ob.view(), control, latch, p,
                         [&](std::int64_t, std::int64_t) {
                             // Here the kernel cancels without polling, so the next structure's
                             // search finds the cancel and throws CancelledError.
                             if (++calls == 2) control->cancel();
                         },
                         1),
                     CancelledError);
    }
    EXPECT_EQ(calls, 2);
    // Leaves the control uncancelled again.
    control->reset(0);
}

TEST(BatchChunks, BudgetOverride) {
    // The default holds until the budget is overridden; setting 0 restores it.
    EXPECT_EQ(pair_chunk_bytes(), kPairChunkBytes);
    set_pair_chunk_bytes(100);
    EXPECT_EQ(pair_chunk_bytes(), 100);
    set_pair_chunk_bytes(0);
    EXPECT_EQ(pair_chunk_bytes(), kPairChunkBytes);
}

namespace {

// One driver's rows for a batch (per-structure or per-atom, flattened), and
// the progress it reported.
struct Rows {
    std::vector<double> values;
    std::int64_t completed = 0;
};

using Driver = std::function<std::vector<double>(const StructureBatch&, const ControlPtr&)>;

template <class Shape, class Fill>
Driver driver(Shape shape, Fill fill) {
    return [shape, fill](const StructureBatch& b, const ControlPtr& control) {
        const std::vector<std::int64_t> dims = shape(b);
        std::vector<double> out(static_cast<std::size_t>(dims[0] * dims[1]), 0.0);
        fill(b, out.data(), control);
        return out;
    };
}

// Sets the process-wide budget and puts it back to 0 on both the normal and the throwing path, so
// a failing driver cannot leave its budget set for later tests.
Rows run_with_budget(const Driver& d, const StructureBatch& b, std::int64_t budget) {
    set_pair_chunk_bytes(budget);
    auto control = std::make_shared<ComputeControl>();
    Rows r;
    try {
        r.values = d(b, control);
    } catch (...) {
        set_pair_chunk_bytes(0);
        throw;
    }
    set_pair_chunk_bytes(0);
    // Progress is read after the driver returns and compared with the structure count.
    r.completed = control->completed();
    return r;
}

std::vector<std::pair<std::string, Driver>> drivers() {
    std::vector<std::pair<std::string, Driver>> list;
    for (const std::int32_t geometry : {kMbtrDistance, kMbtrCosine})
        for (const bool local : {false, true}) {
            MbtrParameters p;
            p.species = {1};
            p.geometry = geometry;
            p.local = local;
            p.normalization = kMbtrVolume;
            // Each grid spans its geometry's range: cosines in [-1, 1], distances in [0, 6].
            p.grid_min = geometry == kMbtrCosine ? -1.0 : 0.0;
            p.grid_max = geometry == kMbtrCosine ? 1.0 : 6.0;
            p.scale = 1.0;
            list.emplace_back("mbtr " + std::to_string(geometry) + (local ? " local" : ""),
                              driver([p](const StructureBatch& b) { return mbtr_shape(b, p); },
                                     [p](const StructureBatch& b, double* out, const ControlPtr& c) {
                                         compute_mbtr(b, p, out, c);
                                     }));
        }
    EadParameters e;
    e.cutoff = 4.0;
    e.eta = {0.5, 1.0};
    e.rs = {0.0, 2.0};
    list.emplace_back("ead", driver([e](const StructureBatch& b) { return ead_shape(b, e); },
                                    [e](const StructureBatch& b, double* out, const ControlPtr& c) {
                                        compute_ead(b, e, out, c);
                                    }));
    for (const std::int32_t kind : {kPyxtalSo3, kPyxtalSo4Numbers}) {
        PyxtalParameters p;
        p.kind = kind;
        p.n_max = 3;
        p.l_max = 3;
        p.cutoff = 3.5;
        p.alpha = 2.0;
        p.weight_scale = 1.0;
        p.rfac0 = 1.0;
        p.rcutfac = 1.0;
        list.emplace_back("pyxtal " + std::to_string(kind),
                          driver([p](const StructureBatch& b) { return pyxtal_shape(b, p); },
                                 [p](const StructureBatch& b, double* out, const ControlPtr& c) {
                                     compute_pyxtal_batch(b, p, out, c);
                                 }));
    }
    SoapTurboOptions st;
    st.species = {1};
    st.alpha_max = {3};
    st.l_max = 2;
    st.rcut_hard = 3.5;
    st.rcut_soft = 3.0;
    st.atom_sigma_r = st.atom_sigma_t = {0.5};
    st.atom_sigma_r_scaling = st.atom_sigma_t_scaling = {0.0};
    st.amplitude_scaling = st.central_weight = {1.0};
    list.emplace_back(
        "soap turbo",
        driver([st](const StructureBatch& b) { return SoapTurboCalculator(st).result_shape(b); },
               [st](const StructureBatch& b, double* out, const ControlPtr& c) {
                   soap_turbo_compute_batch(b, st, out, c);
               }));
    QUORLMlffOptions q;
    q.species = {1};
    q.n_radial = 4;
    q.l_max = 3;
    q.r_cut = 4.0;
    auto quorl = std::make_shared<QUORLMlffCalculator>(q);
    list.emplace_back("quorl", driver([quorl](const StructureBatch& b) { return quorl->result_shape(b); },
                                      [quorl](const StructureBatch& b, double* out, const ControlPtr& c) {
                                          quorl->compute(b, out, c);
                                      }));
    MtpOptions m;
    m.species = {1};
    m.max_dist = 4.0;
    auto mtp = std::make_shared<MtpCalculator>(m);
    list.emplace_back("mtp", driver([mtp](const StructureBatch& b) { return mtp->result_shape(b); },
                                    [mtp](const StructureBatch& b, double* out, const ControlPtr& c) {
                                        mtp->compute(b, out, c);
                                    }));
    // Kind 0 and the power spectrum kind both go through the same spherical batch entry.
    for (const std::int32_t kind : {std::int32_t(0), std::int32_t(kFeatomicPowerSpectrum)}) {
        FeatomicParameters f;
        f.species = {1};
        f.cutoff = 3.5;
        f.max_radial = 3;
        f.max_angular = 2;
        list.emplace_back(
            "featomic " + std::to_string(kind),
            driver(
                [f, kind](const StructureBatch& b) {
                    return std::vector<std::int64_t>{b.n_atoms, featomic_spherical_width(f, kind)};
                },
                [f, kind](const StructureBatch& b, double* out, const ControlPtr& c) {
                    compute_featomic_spherical_batch(b, f, kind, out, c);
                }));
    }
    list.emplace_back(
        "sorted distances",
        driver([](const StructureBatch& b) { return featomic_sorted_distances_shape(b, {1}, 12, true); },
               [](const StructureBatch& b, double* out, const ControlPtr& c) {
                   compute_featomic_sorted_distances(b, {1}, 4.0, 12, true, 0, out, c);
               }));
    // The table's rows and its structure offsets are joined into one vector, so a single bitwise
    // comparison covers both.
    list.emplace_back("neighbor list", [](const StructureBatch& b, const ControlPtr& c) {
        PairTable table;
        compute_featomic_neighbor_list(b, 4.0, false, true, table, c);
        std::vector<double> v = table.rows;
        for (const std::int64_t o : table.structure_offsets) v.push_back(static_cast<double>(o));
        return v;
    });
    return list;
}

}  // namespace

// Every driver that works a batch in chunks gives the rows and the progress
// of one chunk, whether each chunk holds one structure, a few, or all.
TEST(BatchChunks, DriversGiveTheSameRowsInAnyChunking) {
    const OwnedBatch ob = mixed_batch(21, 36);
    const StructureBatch b = ob.view();
    for (const auto& [name, d] : drivers()) {
        // The default budget gives the reference rows, which must be non-empty and report every
        // structure as completed.
        const Rows whole_batch = run_with_budget(d, b, kPairChunkBytes);
        ASSERT_FALSE(whole_batch.values.empty()) << name;
        EXPECT_EQ(whole_batch.completed, b.n_structures) << name;
        // Budget 1 gives one non-empty structure per chunk; 48·150 bytes gives chunks of roughly
        // 150 pairs with shifts.
        for (const std::int64_t budget : {std::int64_t(1), std::int64_t(48 * 150)}) {
            const Rows chunked = run_with_budget(d, b, budget);
            EXPECT_TRUE(same_bits(chunked.values, whole_batch.values)) << name << " budget " << budget;
            EXPECT_EQ(chunked.completed, b.n_structures) << name;
        }
    }
}

// A kernel that refuses its parameters on the first chunk still leaves the
// remaining structures to the search, and that search still reads the call's
// latch: a cancel arriving meanwhile ends the call with CancelledError at the
// next structure, and no further kernel runs.
TEST(BatchChunks, KernelFailuresLeaveTheRemainingSearchCancellable) {
    const OwnedBatch ob = mixed_batch(13, 30);
    const NeighborSearchParameters p = neighbor_search(3.5, PairFill::count_then_fill);
    auto control = std::make_shared<ComputeControl>();
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // Each pass starts from an uncancelled control reset with the batch's structure count.
        control->reset(ob.view().n_structures);
        int calls = 0;
        NeighborList list;
        CancelLatch latch(control);
        const auto run = [&] {
            search_in_chunks(
                list, ob.view(), control, latch, p,
                [&](std::int64_t, std::int64_t) {
                    ++calls;
                    // When cancel is set, the kernel cancels before it fails, so the search of the
                    // next structure reads the latch and throws CancelledError in place of the
                    // kernel's message.
                    if (cancel) control->cancel();
                    fail("kernel");
                },
                1);
        };
        if (cancel)
            EXPECT_THROW(run(), CancelledError);
        else
            EXPECT_EQ(message_of(run), "kernel");
        EXPECT_EQ(calls, 1);
        // The latch has recorded a cancel only in the pass that cancelled.
        EXPECT_EQ(latch.seen(), cancel);
    }
}
