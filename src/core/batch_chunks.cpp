#include "core/batch_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "core/cell_frame.hpp"
#include "core/checked.hpp"

namespace nimbrel {

namespace {

std::atomic<std::int64_t> chunk_bytes_override{0};

std::int64_t pair_bytes(const NeighborSearchParameters& search) { return search.with_shifts ? 48 : 36; }

// Grows `v` to hold `need` elements, at once to `want` (what the chunk is
// expected to reach) and never past `cap` unless `need` itself is larger:
// one allocation instead of a doubling series, whose freed steps the
// allocator may keep, and a chunk's vectors stay near the budget.
template <class T>
void grow(std::vector<T>& v, std::size_t need, std::size_t want, std::size_t cap) {
    if (need <= v.capacity()) return;
    v.reserve(std::max(need, std::min(std::max(want, 2 * v.capacity()), cap)));
}

void clear_pairs(NeighborList& list) {
    list.neighbors.clear();
    list.shifts.clear();
    list.displacements.clear();
    list.squared_distances.clear();
}

// Appends structure s's own list (rows from 0) after the chunk's pairs so far.
void append_structure(NeighborList& list, NeighborList& one, const StructureBatch& batch, std::int64_t s,
                      bool with_shifts, std::int64_t want_pairs, std::int64_t cap_pairs, bool take) {
    const std::int64_t begin = batch.offsets[s], end = batch.offsets[s + 1];
    const std::vector<std::int64_t>& local = one.row_offsets;
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t k = i - begin;
        list.row_offsets[i + 1] = checked_add(list.row_offsets[i], local[k + 1] - local[k]);
    }
    if (take) {
        // The chunk is empty and this structure fills it: its vectors are
        // moved in, not copied (the chunk's old ones are reused by `one`).
        list.neighbors.swap(one.neighbors);
        if (with_shifts) list.shifts.swap(one.shifts);
        list.displacements.swap(one.displacements);
        list.squared_distances.swap(one.squared_distances);
        return;
    }
    const std::size_t pairs = list.neighbors.size() + one.neighbors.size();
    const std::size_t want = static_cast<std::size_t>(want_pairs),
                      cap = static_cast<std::size_t>(cap_pairs);
    grow(list.neighbors, pairs, want, cap);
    if (with_shifts) grow(list.shifts, 3 * pairs, 3 * want, 3 * cap);
    grow(list.displacements, 3 * pairs, 3 * want, 3 * cap);
    grow(list.squared_distances, pairs, want, cap);
    list.neighbors.insert(list.neighbors.end(), one.neighbors.begin(), one.neighbors.end());
    if (with_shifts) list.shifts.insert(list.shifts.end(), one.shifts.begin(), one.shifts.end());
    list.displacements.insert(list.displacements.end(), one.displacements.begin(), one.displacements.end());
    list.squared_distances.insert(list.squared_distances.end(), one.squared_distances.begin(),
                                  one.squared_distances.end());
}

}  // namespace

std::int64_t pair_chunk_bytes() {
    const std::int64_t v = chunk_bytes_override.load(std::memory_order_relaxed);
    return v > 0 ? v : kPairChunkBytes;
}

void set_pair_chunk_bytes(std::int64_t bytes) {
    chunk_bytes_override.store(bytes, std::memory_order_relaxed);
}

void check_batch_search(const StructureBatch& batch, const NeighborSearchParameters& search,
                        CancelLatch& latch) {
    // The search of a batch without structures checks its cutoff and
    // nothing else.
    StructureBatch none;
    none.offsets = batch.offsets;
    NeighborList empty;
    build_batch_neighbor_list(empty, none, nullptr, search);
    const bool several = batch.n_structures > 1;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (several && latch.poll()) throw CancelledError();
        check_structure_search(batch, s, search);
    }
}

void search_in_chunks(NeighborList& list, const StructureBatch& batch, const ControlPtr& control,
                      CancelLatch& latch, const NeighborSearchParameters& search, const ChunkKernel& kernel,
                      std::int64_t budget) {
    check_batch_search(batch, search, latch);
    const bool with_shifts = search.with_shifts;
    list.cutoff = search.cutoff;
    list.row_offsets.assign(static_cast<std::size_t>(checked_add(batch.n_atoms, 1)), 0);
    clear_pairs(list);
    const std::int64_t n = batch.n_structures;
    if (n <= 0) return;

    const std::int64_t per_pair = pair_bytes(search);
    const std::int64_t cap_pairs = std::max<std::int64_t>(1, budget / per_pair);
    const bool several = n > 1;
    // A kernel's failure is raised once every structure has been searched,
    // as after a search of the whole batch, whose refusals (and a
    // cancellation seen during it) come first. A cancellation the kernel
    // raises is final at once.
    std::exception_ptr failed;
    const auto run = [&](std::int64_t a, std::int64_t z) {
        if (failed) return;
        try {
            kernel(a, z);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failed = std::current_exception();
        }
    };
    NeighborList one;
    std::int64_t first = 0, held = 0;  // the chunk's first structure and its pairs so far
    for (std::int64_t s = 0; s < n; ++s) {
        if (several && latch.poll()) throw CancelledError();
        search_structure_neighbors(one, batch, s, control, search);
        const std::int64_t found = static_cast<std::int64_t>(one.neighbors.size());
        if (s > first && held + found > cap_pairs) {
            run(first, s);
            if (latch.seen() && !failed) return;
            clear_pairs(list);
            first = s;
            held = 0;
        }
        list.row_offsets[static_cast<std::size_t>(batch.offsets[s])] = held;
        const bool take = s == first && (s + 1 == n || found >= cap_pairs);
        // Room for the rest of the batch at twice the chunk's pairs per atom
        // so far: pages never written cost no memory, while a vector that
        // outgrows its room is copied onto freshly faulted pages.
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[first];
        const double per_atom = atoms > 0 ? static_cast<double>(held + found) / static_cast<double>(atoms)
                                          : 0.0;
        const double want = 2.0 * per_atom * static_cast<double>(batch.offsets[n] - batch.offsets[first]);
        const std::int64_t want_pairs = want < static_cast<double>(cap_pairs)
                                            ? static_cast<std::int64_t>(want)
                                            : cap_pairs;
        append_structure(list, one, batch, s, with_shifts, want_pairs, cap_pairs, take);
        held += found;
    }
    run(first, n);
    if (failed) std::rethrow_exception(failed);
}

}  // namespace nimbrel
