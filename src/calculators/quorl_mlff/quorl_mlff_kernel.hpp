#pragma once
#include <cstdint>
#include <vector>

#include "calculators/quorl_mlff/quorl_mlff_basis.hpp"
#include "calculators/quorl_mlff/quorl_mlff_options.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel {

// fc(r) for a QUORLMlffCutoffFunction value; 0 beyond r_c.
double quorl_mlff_cutoff(std::int32_t kind, double r, double r_c);

// What every atom of one call shares.
struct QUORLMlffKernelInput {
    const QUORLMlffOptions* options = nullptr;
    const QUORLMlffRadialBasis* basis = nullptr;
    const NeighborList* list = nullptr;          // batch-wide indices
    const std::int32_t* atom_species = nullptr;  // species index per batch atom
    // Read along one atom's neighbours, which a cutoff far beyond the cell
    // makes many thousands (and their pairs millions); once it has seen a
    // cancellation the row is left unfinished. None: never stops.
    CancelLatch* latch = nullptr;
};

// Per-call buffers, grown to the largest neighbourhood seen.
struct QUORLMlffScratch {
    std::vector<double> dx, dy, dz, r;
    std::vector<std::int32_t> species;
    std::vector<std::vector<std::size_t>> by_species;  // selected neighbours of each species, in order
    std::vector<double> radial;                        // per degree, per neighbour, c_l values
    std::vector<std::size_t> radial_at;                // where each degree starts in `radial`
    std::vector<double> cosines;                       // neighbour pairs, row-major
    std::vector<double> legendre[3];                   // P_l, P_(l-1), P_(l-2) per neighbour pair
};

// Writes the row of batch atom `atom` into `row` (feature_count values,
// zero on entry). An atom without selected neighbours leaves it zero.
void quorl_mlff_compute_atom(const QUORLMlffKernelInput& input, std::int64_t atom, double* row,
                             QUORLMlffScratch& scratch);

}  // namespace nimbrel
