#pragma once
// Finds the product nodes of a compiled MLIP-4 basis that are linearly
// dependent on earlier ones, through an L D L^T factorisation of their Gram
// matrix in quad-double arithmetic.
#include "potentials/mtp/mlip4_state.hpp"
#include "potentials/mtp/mtp4_quad.hpp"

namespace nimbrel {

// Pivots at most this large are never divided by.
inline constexpr double kMlip4PivotFloor = 1e-30;
// Pivots below this mark their node degenerate.
inline constexpr double kMlip4DegenerateBelow = 1e-20;

// Exact integral of the product of the two components.
Mtp4Quad mlip4_gram_entry(const Mlip4AuxNode& p, const Mlip4AuxNode& q);

// Sets every bit of state.degenerate (already one bit per product node)
// from state.aux_nodes.
void screen_mlip4_product_nodes(NativeMtp4State& state);

}  // namespace nimbrel
