/*
 * Validates the shared Featomic parameter record and gives the smooth factor that weights each
 * neighbour distance, falling from 1 to 0 across the last stretch before the cutoff.
 */
#include "functions/featomic/featomic_parameters.hpp"

#include <algorithm>
#include <cmath>

#include "core/checks.hpp"
#include "core/constants.hpp"

namespace nimbrel {

void validate_featomic_parameters(const FeatomicParameters& p) {
    // Orders whose gamma values overflow are the basis build's to refuse.
    const bool ok = positive_finite(p.cutoff) && positive_finite(p.density_width) && p.max_radial >= 0 &&
                    p.max_angular >= 0 && positive_finite(p.k_cutoff) && p.exponent >= 1 &&
                    positive_finite(p.radial_radius);
    if (!ok) fail("invalid Featomic descriptor parameters");
}

double featomic_cutoff_factor(double r, double cutoff) {
    const double w = std::min(cutoff, 0.5);
    if (r >= cutoff) return 0.0;
    if (r <= cutoff - w) return 1.0;
    // The cosine argument runs from 0 at the ramp's start to pi at the cutoff. Example: cutoff 6
    // and r 5.75 give w 0.5 and argument (-0.25 + 0.5) pi / 0.5 = pi/2, so the factor is 0.5.
    return (std::cos(((r - cutoff) + w) * kPi / w) + 1.0) * 0.5;
}

}  // namespace nimbrel
