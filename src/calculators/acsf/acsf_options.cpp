#include "calculators/acsf/acsf_options.hpp"

#include <cmath>
#include <stdexcept>

#include "calculators/acsf/acsf_kernel.hpp"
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

// The widest cos(theta) the angular pass can form. Rounding takes it only a
// few units of the last place past 1 for ordinary neighbours, but two
// neighbours within about 1e-162 of the centre have squared components in
// the subnormal range, each rounded to a whole unit of the smallest double:
// here 0, 0, 1 and 1, 1, 0 units, while the three products round up to one
// unit each, and the product of the two lengths, sqrt(2) units, rounds to
// one. Nothing wider exists: a neighbour the pass uses has a squared length
// of at least one unit, so the length product is at least one unit; a
// product of components whose squares round to p and q units is at most
// sqrt((p + 1/2)(q + 1/2)) units (below it when p or q is odd, as that tie
// rounds to even) and rounds to nearest, ties to even. Over every split of
// the squares that gives at most 3 units per unit of length product, less
// as the squares grow; once the products are normal doubles only the rounded
// squares of the shorter neighbour count, bounding cos(theta) by about
// sqrt(5/2).
double widest_cos_theta() {
    const auto neighbor = [](double x, double y, double z) {
        AcsfNeighbor e{std::ldexp(x, -537), std::ldexp(y, -537), std::ldexp(z, -537), 0.0, 0.0, 1.0, 0};
        e.r2 = e.dz * e.dz + (e.dx * e.dx + e.dy * e.dy);  // as the neighbour search forms it
        e.r = std::sqrt(e.r2);
        return e;
    };
    return acsf_cos_theta(neighbor(0.7, 0.7, 1.22), neighbor(0.72, 0.72, 0.42));
}

// A G4 or G5 term is (2 x factor) times an exponential and cutoff values of
// at most 1, which neighbours close to the centre take to 1: where twice the
// factor at the widest cos(theta) of either sign overflows, that structure
// gets an infinite or NaN row. The factor grows with lambda cos(theta), so
// nothing narrower can overflow once these two do not.
bool angular_factors_finite(const std::vector<double>& params) {
    const double widest = widest_cos_theta();
    for (std::size_t k = 0; k + 3 <= params.size(); k += 3)
        for (double c : {widest, -widest})
            if (!std::isfinite(2.0 * acsf_angular_factor(params[k + 1], params[k + 2], c))) return false;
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

bool acsf_angular_factors_finite(const AcsfOptions& o) {
    return angular_factors_finite(o.g4_params) && angular_factors_finite(o.g5_params);
}

}  // namespace nimbrel
