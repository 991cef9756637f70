/*
 * Runs the batch check and then every structure's neighbour search with no control, reusing one
 * list, and reports whether any of them threw.
 */
#include "core/search_refusal.hpp"

#include <exception>

#include "core/batch_chunks.hpp"

namespace nimbrel {

bool neighbor_search_refuses(const StructureBatch& batch, const NeighborSearchParameters& search) {
    try {
        const ControlPtr no_control;
        CancelLatch none(no_control);
        check_batch_search(batch, search, none);
        NeighborList one;
        for (std::int64_t s = 0; s < batch.n_structures; ++s)
            search_structure_neighbors(one, batch, s, no_control, search);
    } catch (const std::exception&) {
        // Any std::exception counts, whatever its type.
        return true;
    }
    return false;
}

}  // namespace nimbrel
