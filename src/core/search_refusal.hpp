#pragma once
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// Whether the neighbour search of `batch` refuses it: its cutoff, a singular
// cell, image ranges, grids or memory beyond its limits. Runs the search of
// every structure without a control, keeping nothing. A refusal that a driver
// adds for its own soundness asks this first: where the search refuses the
// batch, the driver goes on as it otherwise would (reset included), so that
// the search reports its own fault in its own place.
bool neighbor_search_refuses(const StructureBatch& batch, const NeighborSearchParameters& search);

}  // namespace nimbrel
