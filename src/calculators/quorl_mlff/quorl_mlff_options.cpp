#include "calculators/quorl_mlff/quorl_mlff_options.hpp"

#include <cmath>

#include "calculators/quorl_mlff/quorl_mlff_basis.hpp"
#include "core/checks.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

void validate_quorl_mlff_options(const QUORLMlffOptions& o) {
    if (o.species.empty()) fail("QUORL-MLFF species must not be empty");
    const bool radial_ok = positive_finite(o.r_cut) && o.n_radial >= 1 && o.l_max >= 0;
    // No upper bound is imposed on n_radial or l_max, but tables and rows
    // whose sizes do not fit 64 bits could never be allocated.
    if (!radial_ok || !quorl_mlff_sizes_fit(o)) fail("invalid QUORL-MLFF radial or angular parameters");
    if (o.cutoff_function < 0 || o.cutoff_function > 3) fail("invalid QUORL-MLFF cutoff function");
    if (!non_negative_finite(o.radial_weight) || !non_negative_finite(o.angular_weight))
        fail("QUORL-MLFF weights must be finite and non-negative");
    for (std::int32_t z : o.species)
        if (z < 1) fail("QUORL-MLFF species must be positive");
    build_species_index_map(o.species);
    if (!o.include_radial && !o.include_angular)
        fail("at least one QUORL-MLFF descriptor block must be enabled");
}

}  // namespace nimbrel
