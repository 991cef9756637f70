#pragma once
#include <cmath>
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

// cos(theta) between two neighbours of one centre, as the angular pass forms
// it: not clamped, so rounding can take it past -1 or 1.
inline double acsf_cos_theta(const AcsfNeighbor& v, const AcsfNeighbor& u) {
    return (v.dz * u.dz + (v.dx * u.dx + v.dy * u.dy)) / (v.r * u.r);
}

// Exactly opposite or parallel neighbours can round cos(theta) past -1 or 1,
// which makes the base slightly negative; a non-integer zeta would then turn
// the whole sum into NaN, so the base is clamped at 0 first.
inline double acsf_angular_factor(double zeta, double lambda, double cos_theta) {
    double base = (lambda * cos_theta + 1.0) * 0.5;
    if (base < 0.0) base = 0.0;
    if (zeta == 1.0) return base;
    if (zeta == 2.0) return base * base;
    return std::pow(base, zeta);
}

// De-duplication of the angular parameters, so that the angular pass
// evaluates each exponential and each angular factor once per neighbour pair
// however often the functions repeat them. Values count as the same only when
// exactly equal. The (zeta, lambda) list is shared by G4 and G5: the pairs
// used by G5 come first, so a neighbour pair beyond r_cut of each other (G5
// only) evaluates just that prefix.
struct AcsfAngularTables {
    std::vector<double> g4_etas;             // first-seen order
    std::vector<std::int64_t> g4_eta_index;  // per G4 function
    std::vector<double> g5_etas;
    std::vector<std::int64_t> g5_eta_index;  // per G5 function
    std::vector<std::pair<double, double>> zeta_lambda;
    std::vector<std::int64_t> g4_zeta_lambda_index;  // per G4 function
    std::vector<std::int64_t> g5_zeta_lambda_index;  // per G5 function
    std::int64_t g5_zeta_lambda_count = 0;           // leading pairs used by G5
};

// From validated options (finite parameters of the stated lengths).
AcsfAngularTables build_acsf_angular_tables(const AcsfOptions& options);

// Writes the rows of the first structure of `view` starting at `out` (row 0 is
// the view's first atom). `list` is the view's neighbour list. Atoms are
// skipped once the call's latch has seen a cancellation; in one-structure mode
// that raises CancelledError after the last atom.
void acsf_compute_atom_range(const StructureBatch& view, const AcsfOptions& options,
                             const NeighborList& list, double* out, CancelLatch& latch,
                             bool one_structure_mode, const AcsfAngularTables& tables);

}  // namespace nimbrel
