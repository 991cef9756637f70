#pragma once
#include <cstdint>
#include <vector>

namespace nimbrel {

// Plain record; the calculator validates it on every compute.
struct AcsfOptions {
    std::vector<std::int32_t> species;
    double r_cut = 6.0;
    std::vector<double> g2_params;  // (eta, Rs) per G2 function
    std::vector<double> g3_params;  // kappa per G3 function
    std::vector<double> g4_params;  // (eta, zeta, lambda) per G4 function
    std::vector<double> g5_params;  // (eta, zeta, lambda) per G5 function
    std::int64_t n_g2 = 0;
    std::int64_t n_g3 = 0;
    std::int64_t n_g4 = 0;
    std::int64_t n_g5 = 0;
    std::int32_t num_threads = 0;
};

// Uses the counts as they stand, so negative counts give a negative width;
// an overflowing width is an overflow error.
std::int64_t acsf_feature_count(const AcsfOptions& options);

// Invalid-argument errors, in the fixed order callers rely on for messages.
void check_acsf_options(const AcsfOptions& options);

// Whether every G4 and G5 term any structure can produce under checked
// options is finite; the calculator refuses the options otherwise.
bool acsf_angular_factors_finite(const AcsfOptions& options);

}  // namespace nimbrel
