/*
 * Runs the periodic neighbour search one structure at a time and merges the results for the batch.
 * structure_lattice turns a structure's slice of the batch into a cell frame, fractional
 * coordinates and per-axis image ranges. It also chooses between the full image list and the
 * wrapped search for atoms spread far beyond the cell. search_structure_neighbors fills one
 * NeighborList with batch-wide indices. build_batch_neighbor_list runs every structure under one
 * cancellation latch, then concatenates the lists and renumbers the row offsets across the batch.
 */
#include "core/neighbor_list.hpp"

#include <stdexcept>
#include <utility>

#include "core/cell_frame.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/neighbor_search_internal.hpp"

namespace nimbrel {

using namespace neighbor_detail;

namespace {

void check_cutoff(double cutoff) {
    // Written negated so NaN fails as well: 0, -1, infinity and NaN are all refused.
    if (!(cutoff > 0.0 && cutoff < kInf)) fail("neighbor cutoff must be finite and positive");
}

// What the search of structure s knows before it forms any image: its
// frame, fractional coordinates, image ranges and which search it takes.
// Everything it refuses on the way is refused here. False for a structure
// without atoms, which is searched no further.
struct StructureLattice {
    CellFrame frame;
    Lattice L;
    std::vector<double> frac;
    bool spread = false;
};

bool structure_lattice(StructureLattice& sl, const StructureBatch& batch, std::int64_t s, double cutoff) {
    const std::int64_t begin = batch.offsets[s];
    const std::int64_t end = batch.offsets[s + 1];
    const std::int64_t count = end - begin;
    // The frame is formed before the empty check, so whatever cell_frame refuses is refused for a
    // structure without atoms too.
    sl.frame = cell_frame(batch.cells + 9 * s);
    if (count == 0) return false;
    // end - 1 is the largest batch-wide index in this structure, and L.first + k must hold it as
    // int32.
    if (end - 1 > INT32_MAX) throw std::overflow_error("atom index does not fit 32 bits");

    Lattice& L = sl.L;
    L.f = &sl.frame;
    L.r = batch.positions + 3 * begin;
    L.first = static_cast<std::int32_t>(begin);
    L.count = checked_int32(count);
    L.cutoff = cutoff;
    std::vector<double>& frac = sl.frac;
    frac.resize(static_cast<std::size_t>(3 * count));
    // atom_range measures the atoms' spread along each cell axis from these fractional
    // coordinates.
    for (std::int64_t k = 0; k < count; ++k) fractional(sl.frame, L.r + 3 * k, frac.data() + 3 * k);

    // Atoms spread over up to two cells on every axis (a frame where a few
    // atoms have just crossed the boundary) are searched over the complete
    // image list, as when they all lie inside; only atoms further out, whose
    // list would grow with the cube of their spread, take the wrapped search.
    bool spread = false;
    for (int j = 0; j < 3; ++j) {
        const double range = atom_range(sl.frame, frac, count, cutoff, j);
        // atom_range is floor(c + max(1, span)) and in_cell_range is floor(c + 1), where c is
        // cutoff times the column norm. With c = 2.3, a span of 1.5 cells gives 3 against 3 + 1
        // and stays unspread, while a span of 3.0 gives 5 and is spread.
        if (range > in_cell_range(sl.frame, cutoff, j) + 1.0) spread = true;
        if (!spread && !(range < kIndexLimit / 2)) too_large();
        // After an axis is found spread, later axes get range 0 and skip the size check; earlier
        // axes keep their ranges, but the wrapped search is taken anyway.
        L.range[j] = spread ? 0 : static_cast<std::int32_t>(range);
    }
    sl.spread = spread;
    return true;
}

}  // namespace

void check_structure_search(const StructureBatch& batch, std::int64_t s,
                            const NeighborSearchParameters& search) {
    check_cutoff(search.cutoff);
    StructureLattice sl;
    if (!structure_lattice(sl, batch, s, search.cutoff)) return;
    // These are the same image-count limits the search would meet: the full list's ranges, or for
    // spread atoms those of the wrapped lattice.
    if (!sl.spread) {
        check_image_count(sl.L.range, sl.L.count);
        return;
    }
    WrappedLattice w;
    wrap_lattice(w, sl.L, sl.frac);
    check_image_count(w.W.range, w.W.count);
}

void search_structure_neighbors(NeighborList& result, const StructureBatch& batch, std::int64_t s,
                                const ControlPtr& control, const NeighborSearchParameters& search) {
    const double cutoff = search.cutoff;
    check_cutoff(cutoff);
    const std::int64_t count = batch.offsets[s + 1] - batch.offsets[s];
    // Sized to this structure's own atoms plus one, so an empty structure returns a single zero
    // offset and no pairs.
    result.row_offsets.assign(static_cast<std::size_t>(checked_add(count, 1)), 0);
    result.neighbors.clear();
    result.shifts.clear();
    result.displacements.clear();
    result.squared_distances.clear();

    StructureLattice sl;
    if (!structure_lattice(sl, batch, s, cutoff)) return;
    // The latch covers one structure; the two searches decide when to poll it.
    CancelLatch latch(control);
    if (sl.spread)
        unwrapped_search(result, sl.L, sl.frac, search, latch);
    else
        lattice_search(result, sl.L, sl.frac, search, latch);
}

void build_batch_neighbor_list(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                               const NeighborSearchParameters& search) {
    const bool with_shifts = search.with_shifts;
    check_cutoff(search.cutoff);
    out.cutoff = search.cutoff;
    out.row_offsets.assign(static_cast<std::size_t>(checked_add(batch.n_atoms, 1)), 0);
    out.neighbors.clear();
    out.shifts.clear();
    out.displacements.clear();
    out.squared_distances.clear();
    if (batch.n_structures <= 0) return;

    // A single structure's list already spans the whole batch, so its vectors are moved in without
    // re-offsetting; its shifts are kept only when requested.
    if (batch.n_structures == 1) {
        NeighborList one;
        search_structure_neighbors(one, batch, 0, control, search);
        out.row_offsets = std::move(one.row_offsets);
        out.neighbors = std::move(one.neighbors);
        if (with_shifts) out.shifts = std::move(one.shifts);
        out.displacements = std::move(one.displacements);
        out.squared_distances = std::move(one.squared_distances);
        return;
    }

    // Every structure after a cancellation is skipped; the call then fails.
    CancelLatch latch(control);
    std::vector<NeighborList> lists(static_cast<std::size_t>(batch.n_structures));
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        // Polled before each structure, so the remaining structures stay empty after a
        // cancellation and throw_if_seen fails the call before anything is merged.
        if (latch.poll()) break;
        search_structure_neighbors(lists[s], batch, s, control, search);
    }
    latch.throw_if_seen();

    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::vector<std::int64_t>& local = lists[s].row_offsets;
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const std::int64_t k = i - batch.offsets[s];
            // Adding each local row length to the running batch offset renumbers the rows.
            // Structures of 2 and 3 atoms with row lengths 4, 5 and 1, 2, 3 give offsets 0, 4, 9,
            // 10, 12, 15.
            out.row_offsets[i + 1] = checked_add(out.row_offsets[i], local[k + 1] - local[k]);
        }
    }
    const std::int64_t total = out.row_offsets[batch.n_atoms];
    // The merged totals are reserved once, so the appends below do not reallocate; checked_mul
    // guards the sizes that are 3 per pair.
    out.neighbors.reserve(static_cast<std::size_t>(total));
    if (with_shifts) out.shifts.reserve(static_cast<std::size_t>(checked_mul(3, total)));
    out.displacements.reserve(static_cast<std::size_t>(checked_mul(3, total)));
    out.squared_distances.reserve(static_cast<std::size_t>(total));
    for (NeighborList& one : lists) {
        out.neighbors.insert(out.neighbors.end(), one.neighbors.begin(), one.neighbors.end());
        if (with_shifts) out.shifts.insert(out.shifts.end(), one.shifts.begin(), one.shifts.end());
        out.displacements.insert(out.displacements.end(), one.displacements.begin(),
                                 one.displacements.end());
        out.squared_distances.insert(out.squared_distances.end(), one.squared_distances.begin(),
                                     one.squared_distances.end());
        // Each structure's list is released once appended, so the pairs are not held twice in
        // full.
        one = NeighborList();
    }
}

}  // namespace nimbrel
