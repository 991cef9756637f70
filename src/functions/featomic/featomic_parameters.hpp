#pragma once
// The parameter record the Featomic-style functions share, its check and the
// smooth cutoff function.
#include <cstdint>
#include <vector>

namespace nimbrel {

struct FeatomicParameters {
    std::vector<std::int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    std::int32_t max_radial = 6;
    std::int32_t max_angular = 4;
    double k_cutoff = 2.5;
    std::int32_t exponent = 1;
    double radial_radius = 6.0;
    std::int32_t num_threads = 0;
};

// The `kind` argument of compute_featomic_spherical; any other value gives
// the expansion coefficients.
enum FeatomicKind : std::int32_t {
    kFeatomicRadialSpectrum = 2,
    kFeatomicPowerSpectrum = 3,
    kFeatomicLode = 4,
};

// "invalid Featomic descriptor parameters" unless the lengths are positive
// and finite, the orders >= 0 and the exponent >= 1 (orders whose gamma
// values overflow are refused when the bases are built).
void validate_featomic_parameters(const FeatomicParameters& p);

// 1 inside, 0 from the cutoff on, a cosine over the last 0.5 (or the whole
// range for shorter cutoffs).
double featomic_cutoff_factor(double r, double cutoff);

}  // namespace nimbrel
