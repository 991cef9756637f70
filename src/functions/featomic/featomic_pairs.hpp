#pragma once
// The Featomic-style functions that work atom by atom or pair by pair:
// species composition, sorted neighbour distances, the pair table and the
// expansion contribution of each single pair.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace nimbrel {

// Pair rows one after the other (9 values, or 9 + R L^2 with the expansion)
// and, after each structure, the number of pairs so far.
struct PairTable {
    std::vector<double> rows;
    std::vector<std::int64_t> structure_offsets{0};
};

inline constexpr std::int64_t kPairRowWidth = 9;

std::vector<std::int64_t> featomic_atomic_composition_shape(const StructureBatch& b,
                                                            const std::vector<std::int32_t>& species,
                                                            bool per_system);
void compute_featomic_atomic_composition(const StructureBatch& b, const std::vector<std::int32_t>& species,
                                         bool per_system, double* out, const ControlPtr& control);

// May have a negative width: the array creation refuses it.
std::vector<std::int64_t> featomic_sorted_distances_shape(const StructureBatch& b,
                                                          const std::vector<std::int32_t>& species,
                                                          std::int32_t max_neighbors,
                                                          bool separate_neighbor_types);
void compute_featomic_sorted_distances(const StructureBatch& b, const std::vector<std::int32_t>& species,
                                       double cutoff, std::int32_t max_neighbors,
                                       bool separate_neighbor_types, std::int32_t num_threads, double* out,
                                       const ControlPtr& control);

void compute_featomic_neighbor_list(const StructureBatch& b, double cutoff, bool full_neighbor_list,
                                    bool self_pairs, PairTable& table, const ControlPtr& control);

// Row width of the table: 9 pair values and R L^2 expansion values.
std::int64_t featomic_by_pair_row_width(const FeatomicParameters& p);
void compute_featomic_spherical_by_pair(const StructureBatch& b, const FeatomicParameters& p,
                                        PairTable& table, const ControlPtr& control);

}  // namespace nimbrel
