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
    std::vector<std::int32_t> shifts;        // 3 per pair, empty unless requested
    std::vector<double> displacements;       // 3 per pair: image minus centre
    std::vector<double> squared_distances;
};

void build_batch_neighbor_list(NeighborList& out, const StructureBatch& batch,
                               const ControlPtr& control, std::int32_t num_threads,
                               bool prune_images, bool with_shifts, double cutoff);

void search_structure_neighbors(NeighborList& result, const StructureBatch& batch, std::int64_t s,
                                const ControlPtr& control, std::int32_t num_threads,
                                bool prune_images, double cutoff, bool with_shifts);

}  // namespace nimbrel
