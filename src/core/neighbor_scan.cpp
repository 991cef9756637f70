#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/checked.hpp"
#include "core/neighbor_search_internal.hpp"

namespace nimbrel::neighbor_detail {

namespace {

struct PairScan {
    const double* x;
    const double* y;
    const double* z;
    const std::int32_t* atom;
    const std::int32_t* shift;
    const BinIndex* index;
    double cut2;
};

// The pairs among images [begin, end) of centre (rx, ry, rz), written to
// `out` from m on; returns the new m. Every image is written and the count
// advanced only for pairs, so the test costs no branch.
inline std::size_t test_images(const PairScan& sc, double rx, double ry, double rz, std::int32_t begin,
                               std::int32_t end, std::int32_t* out, std::size_t m) {
    const double cut2 = sc.cut2;
    for (std::int32_t j = begin; j < end; ++j) {
        const double dx = sc.x[j] - rx, dy = sc.y[j] - ry, dz = sc.z[j] - rz;
        out[m] = j;
        m += (dz * dz + (dx * dx + dy * dy)) <= cut2;
    }
    return m;
}

// A centre with more candidates than one block (a cutoff far beyond the
// cell) reads the latch between blocks, and leaves its pairs unfinished once
// it has seen a cancellation. Out of line: ordinary centres never come here.
__attribute__((noinline)) std::int64_t find_many_pairs(const PairScan& sc, const double* r,
                                                       const std::int32_t (&runs)[18], int n,
                                                       std::int32_t* out, CancelLatch& latch) {
    constexpr std::int32_t block = static_cast<std::int32_t>(kStepsPerPoll);
    std::size_t m = 0;
    for (int q = 0; q < n; q += 2)
        for (std::int32_t b = runs[q]; b < runs[q + 1];) {
            if (latch.poll()) return static_cast<std::int64_t>(m);
            const std::int32_t e = b + std::min(block, runs[q + 1] - b);
            m = test_images(sc, r[0], r[1], r[2], b, e, out, m);
            b = e;
        }
    return static_cast<std::int64_t>(m);
}

// The sorted positions of the pairs of centre r, in scan order, written to
// `found` (grown as needed); returns how many. Once the latch has seen a
// cancellation the caller stops: the pairs may be unfinished.
inline std::int64_t find_pairs(const PairScan& sc, const double* r, std::vector<std::int32_t>& found,
                               CancelLatch& latch) {
    if (!finite3(r)) return 0;
    std::int32_t runs[18];
    const int n = near_runs(*sc.index, r, runs);
    std::size_t bound = 0;
    for (int q = 0; q < n; q += 2) bound += static_cast<std::size_t>(runs[q + 1] - runs[q]);
    if (found.size() < bound) found.resize(std::max(bound, 2 * found.size()));
    std::int32_t* out = found.data();
    if (bound > static_cast<std::size_t>(kStepsPerPoll)) return find_many_pairs(sc, r, runs, n, out, latch);
    std::size_t m = 0;
    for (int q = 0; q < n; q += 2) m = test_images(sc, r[0], r[1], r[2], runs[q], runs[q + 1], out, m);
    return static_cast<std::int64_t>(m);
}

// Appends pair j of centre r. The caller has reserved room for it, so the
// vectors never reallocate here and nothing is zero-filled first.
template <bool Shifts>
inline void append_pair(const PairScan& sc, const double* r, std::int32_t j, NeighborList& out) {
    const double dx = sc.x[j] - r[0], dy = sc.y[j] - r[1], dz = sc.z[j] - r[2];
    out.neighbors.push_back(sc.atom[j]);
    if (Shifts) {
        out.shifts.push_back(sc.shift[3 * j]);
        out.shifts.push_back(sc.shift[3 * j + 1]);
        out.shifts.push_back(sc.shift[3 * j + 2]);
    }
    out.displacements.push_back(dx);
    out.displacements.push_back(dy);
    out.displacements.push_back(dz);
    out.squared_distances.push_back(dz * dz + (dx * dx + dy * dy));
}

// Appends the m pairs of centre r at images j[0..m). Writing a centre's
// pairs costs more per pair than finding them, so a long row reads the latch
// between blocks too; false when it has seen a cancellation, with the row
// left unfinished.
template <bool Shifts>
inline bool append_pairs(const PairScan& sc, const double* r, const std::int32_t* j, std::int64_t m,
                         NeighborList& out, CancelLatch& latch) {
    for (std::int64_t b = 0; b < m; b += kStepsPerPoll) {
        if (b > 0 && latch.poll()) return false;
        const std::int64_t e = std::min(m, b + kStepsPerPoll);
        for (std::int64_t p = b; p < e; ++p) append_pair<Shifts>(sc, r, j[p], out);
    }
    return true;
}

// A large pair list is written once, front to back, on pages the kernel has
// just handed out; most of its cost is taking those page faults one small
// page at a time. Huge pages cut the faults by 512 where the system offers
// them on request; the advice is only a hint and changes no value.
template <class T>
void advise_huge_pages(const std::vector<T>& v) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes < 2 * kHuge) return;
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)v;
#endif
}

void reserve_pairs(NeighborList& result, std::int64_t pairs, bool with_shifts) {
    check_fits_memory(static_cast<double>(pairs) * (with_shifts ? 48.0 : 36.0));
    result.neighbors.reserve(static_cast<std::size_t>(pairs));
    if (with_shifts) result.shifts.reserve(static_cast<std::size_t>(checked_mul(3, pairs)));
    result.displacements.reserve(static_cast<std::size_t>(checked_mul(3, pairs)));
    result.squared_distances.reserve(static_cast<std::size_t>(pairs));
    advise_huge_pages(result.neighbors);
    advise_huge_pages(result.shifts);
    advise_huge_pages(result.displacements);
    advise_huge_pages(result.squared_distances);
}

// Moves a vector onto room for `capacity` elements in blocks with the latch
// read between, so a long list is never copied in one uninterruptible step.
// False (and `v` as it was) once a cancel is seen.
template <class T>
bool move_to_larger(std::vector<T>& v, std::size_t capacity, CancelLatch& latch) {
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    if (v.capacity() >= capacity) return true;
    std::vector<T> larger;
    larger.reserve(capacity);
    advise_huge_pages(larger);
    for (std::size_t b = 0; b < v.size(); b += kBlock) {
        if (b > 0 && latch.poll()) return false;
        larger.insert(larger.end(), v.begin() + b, v.begin() + std::min(v.size(), b + kBlock));
    }
    v.swap(larger);
    return true;
}

// For a list that already holds pairs: as reserve_pairs, but the old pairs
// move in blocks between latch reads. False once a cancel is seen.
bool grow_pairs(NeighborList& result, std::int64_t pairs, bool with_shifts, CancelLatch& latch) {
    check_fits_memory(static_cast<double>(pairs) * (with_shifts ? 48.0 : 36.0));
    const std::size_t n = static_cast<std::size_t>(pairs),
                      n3 = static_cast<std::size_t>(checked_mul(3, pairs));
    return move_to_larger(result.neighbors, n, latch) &&
           (!with_shifts || move_to_larger(result.shifts, n3, latch)) &&
           move_to_larger(result.displacements, n3, latch) &&
           move_to_larger(result.squared_distances, n, latch);
}

// Once a centre has been skipped the list is incomplete and the search will
// throw; the rows are still left monotonic for whoever holds the list.
void close_rows(std::vector<std::int64_t>& rows, std::int64_t from, std::int64_t used) {
    for (std::size_t k = static_cast<std::size_t>(from); k < rows.size(); ++k) rows[k] = used;
}

// One pass. The vectors grow geometrically, never once per pair.
template <bool Shifts>
void single_pass(NeighborList& result, const PairScan& sc, const double* r, std::int64_t count,
                 CancelLatch& latch) {
    std::vector<std::int64_t>& rows = result.row_offsets;
    std::vector<std::int32_t> found;
    std::int64_t used = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        if (latch.poll()) {
            close_rows(rows, k, used);
            break;
        }
        rows[k] = used;
        const std::int64_t m = find_pairs(sc, r + 3 * k, found, latch);
        if (latch.seen()) {
            close_rows(rows, k, used);
            break;
        }
        if (used + m > static_cast<std::int64_t>(result.neighbors.capacity()) &&
            !grow_pairs(result, std::max(used + m, checked_mul(2, used)), Shifts, latch)) {
            close_rows(rows, k, used);
            break;
        }
        if (!append_pairs<Shifts>(sc, r + 3 * k, found.data(), m, result, latch)) {
            close_rows(rows, k, used);
            break;
        }
        used += m;
        rows[k + 1] = used;
    }
}

// The image of each pair the counting scan found, in scan order, kept in
// blocks that never move: a list grown by doubling would copy itself onto
// fresh pages at every step, and a large list is most of what the scan
// touches. Blocks double from a small first one, so a short list stays small.
struct PairHits {
    static constexpr std::size_t kFirstBlock = std::size_t(1) << 10;
    static constexpr std::size_t kLargestBlock = std::size_t(1) << 16;
    std::vector<std::vector<std::int32_t>> blocks;
    std::size_t size = 0;

    // `check` is told how many hits there will be, to refuse what cannot fit.
    template <class Check>
    void append(const std::int32_t* j, std::size_t m, Check&& check) {
        while (m > 0) {
            if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
                check(size + m);
                const std::size_t room = blocks.empty() ? kFirstBlock
                                                        : std::min(kLargestBlock, 2 * blocks.back().size());
                blocks.emplace_back();
                blocks.back().reserve(room);
            }
            std::vector<std::int32_t>& b = blocks.back();
            const std::size_t take = std::min(m, b.capacity() - b.size());
            b.insert(b.end(), j, j + take);
            j += take;
            m -= take;
            size += take;
        }
    }
};

// Reads the hits back in the order they were appended.
struct HitReader {
    const PairHits& hits;
    std::size_t block = 0, at = 0;
    std::int32_t next() {
        if (at == hits.blocks[block].size()) ++block, at = 0;
        return hits.blocks[block][at++];
    }
};

// The counting scan remembers which images were pairs, so the filling scan
// writes exactly those slots without testing every image again.
template <bool Shifts>
void count_then_fill(NeighborList& result, const PairScan& sc, const double* r, std::int64_t count,
                     CancelLatch& latch) {
    std::vector<std::int64_t>& rows = result.row_offsets;
    std::vector<std::int32_t> found;
    PairHits hits;
    // The pairs found so far must fit, with the list they will fill.
    const auto fits = [](std::size_t n) {
        check_fits_memory(static_cast<double>(n) * (4.0 + (Shifts ? 48.0 : 36.0)));
    };
    for (std::int64_t k = 0; k < count; ++k) {
        if (latch.poll()) break;
        const std::int64_t m = find_pairs(sc, r + 3 * k, found, latch);
        if (latch.seen()) break;
        hits.append(found.data(), static_cast<std::size_t>(m), fits);
        rows[k + 1] = m;
    }
    if (latch.seen()) {
        close_rows(rows, 0, 0);
        throw CancelledError();
    }
    for (std::int64_t k = 0; k < count; ++k) rows[k + 1] = checked_add(rows[k], rows[k + 1]);
    reserve_pairs(result, rows[count], Shifts);
    HitReader next{hits};
    for (std::int64_t k = 0; k < count; ++k) {
        if (latch.poll()) break;
        const std::int64_t m = rows[k + 1] - rows[k];
        for (std::int64_t b = 0; b < m; b += kStepsPerPoll) {
            if (b > 0 && latch.poll()) break;
            const std::int64_t e = std::min(m, b + kStepsPerPoll);
            for (std::int64_t p = b; p < e; ++p) append_pair<Shifts>(sc, r + 3 * k, next.next(), result);
        }
    }
}

}  // namespace

// The search over images of every shift in range, in the order of the image
// list; `result.row_offsets` is sized by the caller.
void lattice_search(NeighborList& result, const Lattice& L, const std::vector<double>& frac,
                    const NeighborSearchParameters& search, CancelLatch& latch) {
    check_image_count(L.range, L.count);
    PeriodicImages images;
    BinIndex index;
    StepPoll poll(latch);
    if (search.prune_images)
        pruned_images(L, frac, images, index, poll);
    else
        lattice_images(L, images, index, poll);
    const std::vector<std::int32_t> order = index_points(index, images.key, poll);
    const PeriodicImages sorted = sorted_images(std::move(images), order, poll);

    const PairScan scan{sorted.x.data(),     sorted.y.data(), sorted.z.data(),    sorted.atom.data(),
                        sorted.shift.data(), &index,          L.cutoff * L.cutoff};
    const bool shifts = search.with_shifts;
    if (search.fill == PairFill::single_pass) {
        if (shifts)
            single_pass<true>(result, scan, L.r, L.count, latch);
        else
            single_pass<false>(result, scan, L.r, L.count, latch);
    } else {
        if (shifts)
            count_then_fill<true>(result, scan, L.r, L.count, latch);
        else
            count_then_fill<false>(result, scan, L.r, L.count, latch);
    }
    latch.throw_if_seen();
}

}  // namespace nimbrel::neighbor_detail
