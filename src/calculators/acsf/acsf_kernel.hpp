#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "calculators/acsf/acsf_options.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// One neighbour of the current centre, kept for the angular pass.
struct AcsfNeighbor {
    double dx, dy, dz;
    double r2;
    double r;
    double fc;
    std::int64_t species;
};

// Distinct etas and (zeta, lambda) pairs of one angular family, so that the
// angular pass evaluates each exponential and power once per neighbour pair
// however often the functions repeat them. Equality is exact.
struct AcsfG4Tables {
    std::vector<double> etas;
    std::vector<std::pair<double, double>> zeta_lambda;
    std::vector<std::int64_t> eta_index;          // per function
    std::vector<std::int64_t> zeta_lambda_index;  // per function
};

// From (eta, zeta, lambda) triples; the G5 functions are de-duplicated the
// same way as the G4 ones.
AcsfG4Tables build_acsf_angular_tables(const std::vector<double>& params, std::int64_t count);

// Writes the rows of the first structure of `view` starting at `out` (row 0 is
// the view's first atom). `list` is the view's neighbour list. Atoms are
// skipped once the control is cancelled; in one-structure mode that raises
// CancelledError after the last atom.
void acsf_compute_atom_range(const StructureBatch& view, const AcsfOptions& options,
                             const NeighborList& list, double* out, const ControlPtr& control,
                             bool one_structure_mode, const AcsfG4Tables& g4_tables,
                             const AcsfG4Tables& g5_tables);

}  // namespace nimbrel
