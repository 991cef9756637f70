#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch_chunks.hpp"
#include "messages.hpp"
#include "owned_batch.hpp"

using namespace nimbrel;

namespace {

using test_support::message_of;
using test_support::OwnedBatch;

// Structures of 0 to 9 atoms in skewed cells, some atoms a little outside,
// with runs of empty structures at the start, in the middle and at the end.
OwnedBatch mixed_batch(std::uint64_t seed, int n_structures) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> atoms(0, 9);
    OwnedBatch ob;
    for (int s = 0; s < n_structures; ++s) {
        std::vector<double> cell = {5, 0, 0, 0, 5, 0, 0, 0, 5};
        for (double& v : cell) v += 0.8 * u(rng);
        const bool empty = s < 2 || s == n_structures / 2 || s == n_structures / 2 + 1 ||
                           s == n_structures - 1;
        const int n = empty ? 0 : atoms(rng);
        std::vector<double> pos;
        for (int i = 0; i < n; ++i) {
            const double f[3] = {0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng), 0.5 + 0.6 * u(rng)};
            for (int j = 0; j < 3; ++j)
                pos.push_back(f[0] * cell[j] + f[1] * cell[3 + j] + f[2] * cell[6 + j]);
        }
        ob.add(cell, pos);
    }
    return ob;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct Chunk {
    std::int64_t first, last, pairs;
};

// The chunks' pairs, atom by atom, laid end to end: they must be the
// whole-batch list itself.
struct Collected {
    NeighborList list;
    std::vector<Chunk> chunks;
};

Collected collect(const OwnedBatch& ob, const NeighborSearchParameters& search, std::int64_t budget,
                  const ControlPtr& control = nullptr) {
    const StructureBatch b = ob.view();
    Collected c;
    c.list.row_offsets.assign(static_cast<std::size_t>(b.n_atoms + 1), 0);
    NeighborList chunk;
    CancelLatch latch(control);
    search_in_chunks(
        chunk, b, control, latch, search,
        [&](std::int64_t first, std::int64_t last) {
            ASSERT_EQ(chunk.row_offsets.size(), static_cast<std::size_t>(b.n_atoms + 1));
            const std::int64_t a0 = b.offsets[first], a1 = b.offsets[last];
            if (a1 > a0) EXPECT_EQ(chunk.row_offsets[a0], 0);
            const std::int64_t pairs = a1 > a0 ? chunk.row_offsets[a1] : 0;
            EXPECT_EQ(static_cast<std::int64_t>(chunk.neighbors.size()), pairs);
            for (std::int64_t i = a0; i < a1; ++i) {
                const std::int64_t p0 = chunk.row_offsets[i], p1 = chunk.row_offsets[i + 1];
                c.list.row_offsets[i + 1] = c.list.row_offsets[i] + (p1 - p0);
                c.list.neighbors.insert(c.list.neighbors.end(), chunk.neighbors.begin() + p0,
                                        chunk.neighbors.begin() + p1);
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
            c.chunks.push_back({first, last, pairs});
        },
        budget);
    return c;
}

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

NeighborSearchParameters params(double cutoff, PairFill fill, bool prune, bool shifts) {
    NeighborSearchParameters p = neighbor_search(cutoff, fill);
    p.prune_images = prune;
    p.with_shifts = shifts;
    return p;
}

std::int64_t atoms_of(const StructureBatch& b, std::int64_t first, std::int64_t last) {
    return b.offsets[last] - b.offsets[first];
}

}  // namespace

// Whatever the budget, the chunks cover the structures in order and their
// pairs are the whole-batch list's, bit for bit, in every search variant.
TEST(BatchChunks, ChunksReassembleTheWholeBatchList) {
    const OwnedBatch ob = mixed_batch(7, 40);
    const StructureBatch b = ob.view();
    for (const NeighborSearchParameters& p : {params(3.5, PairFill::count_then_fill, false, true),
                                              params(3.5, PairFill::single_pass, false, true),
                                              params(4.2, PairFill::count_then_fill, true, true),
                                              params(3.5, PairFill::count_then_fill, false, false)}) {
        const NeighborList reference = whole(ob, p);
        const std::int64_t per_pair = p.with_shifts ? 48 : 36;
        const std::int64_t total = static_cast<std::int64_t>(reference.neighbors.size());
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
                if (k > 0) EXPECT_EQ(ch.first, c.chunks[k - 1].last);
                // Over the budget only when one structure alone is.
                std::int64_t holding = 0;
                for (std::int64_t s = ch.first; s < ch.last; ++s) holding += atoms_of(b, s, s + 1) > 0;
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
                EXPECT_GE(c.chunks.size(), 30u);
            }
            if (budget == kPairChunkBytes) EXPECT_EQ(c.chunks.size(), 1u);
        }
    }
}

TEST(BatchChunks, OneStructureAndEmptyBatches) {
    OwnedBatch one;
    one.add({4, 0, 0, 0, 4, 0, 0, 0, 4}, {0, 0, 0, 1, 1, 1, 2, 0.5, 3});
    const NeighborSearchParameters p = neighbor_search(3.0, PairFill::count_then_fill);
    for (const std::int64_t budget : {std::int64_t(1), kPairChunkBytes}) {
        const Collected c = collect(one, p, budget);
        expect_same_list(c.list, whole(one, p));
        ASSERT_EQ(c.chunks.size(), 1u);
    }

    OwnedBatch none;
    const Collected c = collect(none, p, 1);
    EXPECT_TRUE(c.chunks.empty());

    OwnedBatch empties;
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
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(message_of([&] { run(OwnedBatch(), neighbor_search(bad, PairFill::count_then_fill)); }),
                  "neighbor cutoff must be finite and positive");
        EXPECT_EQ(
            message_of([&] { run(mixed_batch(3, 12), neighbor_search(bad, PairFill::count_then_fill)); }),
            "neighbor cutoff must be finite and positive");
    }
    EXPECT_EQ(calls, 0);
}

TEST(BatchChunks, CancellationStopsTheSearch) {
    const OwnedBatch ob = mixed_batch(11, 30);
    const NeighborSearchParameters p = neighbor_search(3.5, PairFill::count_then_fill);
    NeighborList list;

    // Cancelled before the call: no kernel runs.
    auto control = std::make_shared<ComputeControl>();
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
                if (calls == 3) {
                    control->cancel();
                    EXPECT_TRUE(latch.poll());
                    control->reset(0);
                }
            },
            1);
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
                             if (++calls == 2) control->cancel();
                         },
                         1),
                     CancelledError);
    }
    EXPECT_EQ(calls, 2);
    control->reset(0);
}

TEST(BatchChunks, BudgetOverride) {
    EXPECT_EQ(pair_chunk_bytes(), kPairChunkBytes);
    set_pair_chunk_bytes(100);
    EXPECT_EQ(pair_chunk_bytes(), 100);
    set_pair_chunk_bytes(0);
    EXPECT_EQ(pair_chunk_bytes(), kPairChunkBytes);
}
