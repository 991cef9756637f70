#pragma once
#include <cstdint>
#include <functional>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// Bytes of pairs one chunk may hold unless a single structure needs more.
constexpr std::int64_t kPairChunkBytes = std::int64_t(8) << 20;

// The budget the batch drivers use: kPairChunkBytes unless a test has lowered
// it to force chunk boundaries between structures (0 restores the default).
std::int64_t pair_chunk_bytes();
void set_pair_chunk_bytes(std::int64_t bytes);

// What the search refuses before it forms a single image, for every
// structure in order (check_structure_search). With several structures the
// latch is read before each one, as the search does.
void check_batch_search(const StructureBatch& batch, const NeighborSearchParameters& search,
                        CancelLatch& latch);

// Structures first up to last (exclusive) whose pairs are in the list.
using ChunkKernel = std::function<void(std::int64_t first, std::int64_t last)>;

// The whole-batch search and the kernel that reads it, run over runs of
// consecutive structures whose pairs fit `budget` bytes, so that the pairs
// of the whole batch are never held at once. `list` is laid out as the
// whole-batch list would be: `row_offsets` has n_atoms + 1 entries, the rows
// of the current chunk's atoms index its pairs, and every structure's pairs
// come in the order and with the batch-wide indices of the whole-batch
// search; rows outside the chunk are meaningless. `check_batch_search` runs
// first. The latch is read before each structure's search (with several
// structures; a cancellation seen there throws) and, once the kernel has
// seen a cancellation, no further structure is searched. Any other failure
// of the kernel is raised after the remaining structures have been searched
// (without their kernel), so that their refusals come first.
void search_in_chunks(NeighborList& list, const StructureBatch& batch, const ControlPtr& control,
                      CancelLatch& latch, const NeighborSearchParameters& search, const ChunkKernel& kernel,
                      std::int64_t budget = pair_chunk_bytes());

}  // namespace nimbrel
