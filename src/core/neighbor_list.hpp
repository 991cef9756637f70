#pragma once
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// Compressed pair list over the atoms of the searched batch. Each atom's own
// zero-shift image is included as a pair with itself.
struct NeighborList {
    double cutoff = 0.0;
    std::vector<std::int64_t> row_offsets;
    std::vector<std::int32_t> neighbors;
    std::vector<std::int32_t> shifts;   // 3 per pair, empty unless requested
    std::vector<double> displacements;  // 3 per pair: image minus centre
    std::vector<double> squared_distances;
};

// How the pair vectors are filled. Both give identical lists; they differ in
// how often the control is read and in how the vectors grow.
enum class PairFill {
    single_pass,      // grow the vectors centre by centre
    count_then_fill,  // size every row first, then write each at its offset
};

// A driver's num_threads option names the fill scheme (the module creates no
// threads): 1 asks for the single pass, every other value (0, negative, above
// 1) for count-then-fill. This is the only place that reads it that way.
inline PairFill pair_fill_for_threads(std::int32_t num_threads) {
    return num_threads == 1 ? PairFill::single_pass : PairFill::count_then_fill;
}

struct NeighborSearchParameters {
    double cutoff = 0.0;
    bool prune_images = false;  // drop images out of reach of every atom
    bool with_shifts = true;    // record each pair's lattice shift
    PairFill fill = PairFill::count_then_fill;
};

// The usual search: every image kept, shifts recorded.
inline NeighborSearchParameters neighbor_search(double cutoff, PairFill fill) {
    NeighborSearchParameters p;
    p.cutoff = cutoff;
    p.fill = fill;
    return p;
}

void build_batch_neighbor_list(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                               const NeighborSearchParameters& search);

// Everything the search of structure s refuses before it forms a single
// image, with the search's own messages and in its order: the cutoff, a
// singular cell, atom indices beyond 32 bits, image ranges and image lists
// beyond 32-bit indices. What depends on the images or pairs found (the bin
// grid, memory) is left to the search.
void check_structure_search(const StructureBatch& batch, std::int64_t s,
                            const NeighborSearchParameters& search);

// The pairs of structure s, with batch-wide atom indices; `result.cutoff` is
// left alone.
void search_structure_neighbors(NeighborList& result, const StructureBatch& batch, std::int64_t s,
                                const ControlPtr& control, const NeighborSearchParameters& search);

}  // namespace nimbrel
