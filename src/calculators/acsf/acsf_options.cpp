#include "calculators/acsf/acsf_options.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/checks.hpp"

namespace nimbrel {

namespace {

// (eta, zeta, lambda) triples: eta and zeta must be positive.
bool angular_eta_zeta_positive(const std::vector<double>& params) {
    for (std::size_t k = 0; k + 3 <= params.size(); k += 3)
        if (!(params[k] > 0.0) || !(params[k + 1] > 0.0)) return false;
    return true;
}

}  // namespace

std::int64_t acsf_feature_count(const AcsfOptions& o) {
    const std::int64_t s = static_cast<std::int64_t>(o.species.size());
    const std::int64_t radial = checked_mul(s, checked_add(checked_add(1, o.n_g2), o.n_g3));
    const std::int64_t angular = checked_product(s, checked_add(s, 1), checked_add(o.n_g4, o.n_g5)) / 2;
    return checked_add(radial, angular);
}

void check_acsf_options(const AcsfOptions& o) {
    const bool shape_ok = std::isfinite(o.r_cut) && o.r_cut > 0.0 && o.n_g2 >= 0 && o.n_g3 >= 0 &&
                          o.n_g4 >= 0 && o.n_g5 >= 0 && length_is(o.g2_params.size(), o.n_g2, 2) &&
                          length_is(o.g3_params.size(), o.n_g3, 1) &&
                          length_is(o.g4_params.size(), o.n_g4, 3) &&
                          length_is(o.g5_params.size(), o.n_g5, 3) && o.num_threads >= 0;
    if (!shape_ok) fail("invalid ACSF parameters");

    if (!all_finite(o.g2_params)) fail("ACSF parameters must be finite");
    for (std::size_t k = 0; k + 2 <= o.g2_params.size(); k += 2)
        if (!(o.g2_params[k] > 0.0)) fail("ACSF G2 eta parameters must be positive");

    if (!all_finite(o.g4_params)) fail("ACSF parameters must be finite");
    if (!angular_eta_zeta_positive(o.g4_params)) fail("ACSF G4 eta and zeta parameters must be positive");

    if (!all_finite(o.g3_params) || !all_finite(o.g5_params)) fail("ACSF parameters must be finite");
    if (!angular_eta_zeta_positive(o.g5_params)) fail("ACSF G5 eta and zeta parameters must be positive");
}

}  // namespace nimbrel
