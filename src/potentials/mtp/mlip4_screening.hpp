#pragma once
// Finds the product nodes of a compiled MLIP-4 basis that are linearly
// dependent on earlier ones, through an L D L^T factorisation of their Gram
// matrix in quad-double arithmetic.
#include <cstdint>
#include <vector>

#include "potentials/mtp/mlip4_state.hpp"
#include "potentials/mtp/mtp4_quad.hpp"

namespace nimbrel {

// Pivots at most this large are never divided by.
inline constexpr double kMlip4PivotFloor = 1e-30;
// Pivots below this mark their node degenerate.
inline constexpr double kMlip4DegenerateBelow = 1e-20;

// Work one screening may do, in units of roughly one quad-double operation
// (or one exact-integer step of the same cost). A potential that needs more
// is refused with "MLIP-4 basis is too large for is_orth dependency
// screening" rather than holding its loader for minutes. A unit costs
// about 45 ns (50 ns without AVX2), so the slowest refusals take about
// 0.6 s, and a basis of every graph of up to three moments within level 20
// fits.
inline constexpr std::int64_t kMlip4ScreeningBudget = std::int64_t{3} << 22;

// Bytes the screening may hold at once, counted from the sizes of what it
// stores (states, hafnians, rows of the factorisation) before each of them
// grows; past it the potential is refused with the same message. The work
// budget alone would not bound them: some stored structures cost far more
// bytes than work units.
inline constexpr std::int64_t kMlip4ScreeningMemory = std::int64_t{64} << 20;

// Integral of the product of the two components, expanded term by term as
// the quad-double arithmetic defines it. Its cost grows as 3 to the number
// of contractions.
Mtp4Quad mlip4_gram_entry(const Mlip4AuxNode& p, const Mlip4AuxNode& q);

// The same integral from its distinct terms, in exact integer arithmetic.
// Returns false when its bound does not show that every partial result of
// mlip4_gram_entry is an integer below 2^53; otherwise `out` holds exactly
// what mlip4_gram_entry returns (all five doubles), because then every
// quad-double operation there is exact and the order of the sum cannot
// matter. `work` is charged with what was spent. Pairs the pre-screens
// reject give the same zero as mlip4_gram_entry. std::invalid_argument
// "MLIP-4 basis is too large for is_orth dependency screening" when what
// it stores would exceed the memory budget.
bool mlip4_exact_gram_entry(const Mlip4AuxNode& p, const Mlip4AuxNode& q, Mtp4Quad& out,
                            std::int64_t& work);

// D of the L D L^T factorisation of the Gram matrix of the product nodes,
// in node order, as the factorisation over every pair gives it (zero
// components may differ in sign). std::invalid_argument "MLIP-4 basis is
// too large for is_orth dependency screening" when it would exceed the
// work or the memory budget; that is decided before anything large is
// allocated.
std::vector<Mtp4Quad> mlip4_product_pivots(const NativeMtp4State& state);

// Sets every bit of state.degenerate (already one bit per product node)
// from state.aux_nodes.
void screen_mlip4_product_nodes(NativeMtp4State& state);

}  // namespace nimbrel
