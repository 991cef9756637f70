#pragma once
// LODE: the expansion of each species' long-range potential around every
// atom, summed in reciprocal space.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/simd.hpp"
#include "core/structure_batch.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace nimbrel {

struct LodeKVector {
    double k[3];
    double direction[3];
    double norm;
};

// Beyond this many candidate vectors per cell a k_cutoff is refused.
inline constexpr double kLodeMaxCandidates = 4194304.0;

// One vector of every pair +-k with |k| < k_cutoff, never k = 0. Throws
// "cell matrix is singular", refuses a k_cutoff that would list more than
// kLodeMaxCandidates candidates, and stops with CancelledError once `latch`
// sees a cancellation.
std::vector<LodeKVector> enumerate_lode_kvectors(const double* cell, double k_cutoff, CancelLatch& latch);

// G(k) of the potential 1/r^p of a Gaussian of width sigma, p = 1 ... 9.
double lode_potential_factor(double k, double sigma, std::int32_t p);

double exponential_integral_e1(double x);

// The rows of kind 4, after compute_featomic_spherical_batch's checks, reset
// and species lookup; `width` is the row width, `lanes` the vector width of
// the sums (every width gives the same bits).
void compute_featomic_lode(const StructureBatch& b, const FeatomicParameters& p,
                           const std::vector<std::int32_t>& species_index, std::int64_t width, double* out,
                           const ControlPtr& control, simd::VectorWidth lanes);

}  // namespace nimbrel
