/*
 * Builds the uniform bin grid of the neighbour search and sorts points into it. grid_frame derives
 * per-axis bounds and bin counts from an extent and the cutoff. point_box finds the bins the
 * centres occupy, and set_box widens that by one bin each way into the searched box. index_points
 * then orders points by bin key within the box: by counting sort when the box is small next to the
 * point count, otherwise by a stable sort plus a table of occupied keys.
 */
#include <numeric>

#include "core/checks.hpp"
#include "core/neighbor_search_internal.hpp"

namespace nimbrel::neighbor_detail {

namespace {

constexpr const char* kTooLarge = "neighbor search is too large for this cell and cutoff";

}  // namespace

void too_large() { fail(kTooLarge); }

GridFrame grid_frame(const Extent& e, double cutoff) {
    GridFrame g;
    for (int d = 0; d < 3; ++d) {
        double lo = e.lo[d], hi = e.hi[d];
        // An empty or NaN extent on this axis collapses to the point 0, which gives one bin.
        if (!(lo <= hi)) lo = hi = 0.0;
        g.lower[d] = lo - 1e-10;
        g.upper[d] = hi + 1e-10;
        const double extent = g.upper[d] - g.lower[d];
        // Bins are never narrower than the cutoff. For example, extent 10 with cutoff 3 gives
        // trunc(3.33) = 3 bins of 3.33, while extent 2 gives one bin of width max(2, 3) = 3.
        const double count = std::max(1.0, std::trunc(extent / cutoff));
        // Negated so that an infinite or NaN count from an infinite extent is refused too.
        if (!(count < kIndexLimit)) too_large();
        g.bin_count[d] = static_cast<std::int32_t>(count);
        g.bin_size[d] = std::max(extent / count, cutoff);
    }
    return g;
}

void set_box(BinIndex& ix, const GridFrame& g, const std::int32_t (&lo)[3], const std::int32_t (&hi)[3]) {
    ix.g = g;
    // point_box marks "no finite point" by lo above hi, so testing axis 0 is enough; an empty box
    // gets lo 1, hi 0 and no bins.
    const bool none = lo[0] > hi[0];
    for (int d = 0; d < 3; ++d) {
        if (none) {
            ix.box_lo[d] = 1;
            ix.box_hi[d] = 0;
            ix.dims[d] = 0;
            continue;
        }
        // One extra bin on each side, clamped to the grid, because bins at least a cutoff wide put
        // any pair within the cutoff at most one bin apart.
        ix.box_lo[d] = std::max(0, lo[d] - 1);
        ix.box_hi[d] = std::min(hi[d] + 1, g.bin_count[d] - 1);
        ix.dims[d] = std::max<std::int64_t>(0, static_cast<std::int64_t>(ix.box_hi[d]) - ix.box_lo[d] + 1);
    }
    if (!(static_cast<double>(ix.dims[0]) * static_cast<double>(ix.dims[1]) *
              static_cast<double>(ix.dims[2]) <
          4.0e18))
        too_large();
}

void point_box(const GridFrame& g, const double* p, std::int64_t n, std::int32_t (&lo)[3],
               std::int32_t (&hi)[3]) {
    for (int d = 0; d < 3; ++d) lo[d] = INT32_MAX, hi[d] = INT32_MIN;
    for (std::int64_t k = 0; k < n; ++k) {
        const double* q = p + 3 * k;
        // A non-finite point takes no bin and does not widen the box.
        if (!finite3(q)) continue;
        for (int d = 0; d < 3; ++d) {
            const std::int32_t b = bin_coord(g, d, q[d]);
            lo[d] = std::min(lo[d], b);
            hi[d] = std::max(hi[d], b);
        }
    }
    // This is the empty-box form that set_box recognises by lo[0] > hi[0].
    if (lo[0] > hi[0]) lo[0] = lo[1] = lo[2] = 1, hi[0] = hi[1] = hi[2] = -1;
}

std::vector<std::int32_t> index_points(BinIndex& ix, const std::vector<std::int64_t>& key, StepPoll& poll) {
    const std::size_t n = key.size();
    std::vector<std::int32_t> order(n);
    const double box = static_cast<double>(ix.dims[0]) * static_cast<double>(ix.dims[1]) *
                       static_cast<double>(ix.dims[2]);
    // Dense when the box has at most max(65536, 4n) bins. With 1000 points, boxes up to 65536 bins
    // are dense; with 100000 points, boxes up to 400000 bins are.
    ix.dense = box <= std::max(65536.0, 4.0 * static_cast<double>(n));
    if (ix.dense) {
        // Stable counting sort over every bin of the box.
        const std::size_t bins = static_cast<std::size_t>(box);
        ix.start.assign(bins + 1, 0);
        std::int32_t* start = ix.start.data();
        in_blocks(n, poll, [&](std::size_t b, std::size_t e) {
            // Each count goes into the slot after its bin, so the prefix sum below leaves start[k]
            // as the first position of bin k.
            for (std::size_t i = b; i < e; ++i) ++start[key[i] + 1];
        });
        in_blocks(bins, poll, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) start[i + 1] += start[i];
        });
        // These are per-bin write cursors; visiting points in index order keeps equal keys in
        // input order.
        std::vector<std::int32_t> next(ix.start.begin(), ix.start.end() - 1);
        in_blocks(n, poll, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) order[next[key[i]]++] = static_cast<std::int32_t>(i);
        });
        return order;
    }
    std::iota(order.begin(), order.end(), 0);
    // Sparse box: point indices are stably sorted by key, and each distinct key is then recorded
    // once in keys with its first position in start.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return key[a] < key[b]; });
    ix.keys.clear();
    ix.start.clear();
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t k = key[order[j]];
        if (ix.keys.empty() || ix.keys.back() != k) {
            ix.keys.push_back(k);
            ix.start.push_back(static_cast<std::int32_t>(j));
        }
    }
    // Closing entry, so the run for key j spans start[j] to start[j + 1].
    ix.start.push_back(static_cast<std::int32_t>(n));
    return order;
}

}  // namespace nimbrel::neighbor_detail
