#pragma once
// LODE: the expansion of each species' long-range potential around every
// atom, summed in reciprocal space.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace nimbrel {

// The rows of kind 4, after compute_featomic_spherical_batch's checks, reset
// and species lookup; `width` is the row width.
void compute_featomic_lode(const StructureBatch& b, const FeatomicParameters& p,
                           const std::vector<std::int32_t>& species_index, std::int64_t width, double* out,
                           const ControlPtr& control);

}  // namespace nimbrel
