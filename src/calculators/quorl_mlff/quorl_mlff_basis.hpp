#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "calculators/quorl_mlff/quorl_mlff_options.hpp"

namespace nimbrel {

// Radial function n of degree l: j_l(zeros[l][n] r / r_cut) fc(r) / norms[l][n],
// for n < counts[l].
struct QUORLMlffRadialBasis {
    std::vector<std::vector<double>> zeros;  // per l: all n_radial zeros found
    std::vector<std::vector<double>> norms;  // per l: counts[l] norms
    std::vector<std::int32_t> counts;        // per l: at least 1
};

constexpr int kQuorlQuadraturePoints = 240;

// Nodes ascending on [-1, 1], with their weights.
struct QUORLMlffQuadrature {
    std::array<double, kQuorlQuadraturePoints> nodes;
    std::array<double, kQuorlQuadraturePoints> weights;
};

// j_l(x): a two-term series below |x| = 1e-4, otherwise the upward
// recurrence from j_0 and j_1 at every degree. The recurrence is unstable
// where x is small against l; the zero search depends on exactly these
// values, so it is kept as it is.
double quorl_mlff_spherical_bessel(std::int32_t l, double x);

QUORLMlffQuadrature quorl_mlff_gauss_legendre();

// From this degree on the upward recurrence overflows (j_l squared is not
// finite) everywhere in [1e-4, 3], and the first zero the search records
// lies near 2.04. The norm of that first radial function evaluates j_l at
// the outermost quadrature node at an argument that rounds to within
// [2, 2.08] whatever the cutoff (or to infinity, which gives NaN), so it is
// never finite and no basis of such a degree can be built.
constexpr std::int32_t kQuorlUnbuildableDegree = 150;

// Zeros, counts and norms; a search that finds too few zeros, or a table
// that comes out non-finite, is a runtime error, and so is every l_max of
// kQuorlUnbuildableDegree or more, before any work.
QUORLMlffRadialBasis build_quorl_mlff_radial_basis(const QUORLMlffOptions& options);

// False when the largest row the options could need (every radial function
// kept, the enabled blocks only) or its tables do not fit signed 64-bit sizes.
bool quorl_mlff_sizes_fit(const QUORLMlffOptions& options);

// Radial block (S c_0) and angular pairs (u_l (u_l + 1) / 2 per l, u_l = S c_l)
// as enabled; overflow is an overflow error.
std::int64_t quorl_mlff_feature_count(const QUORLMlffOptions& options,
                                      const std::vector<std::int32_t>& counts);

}  // namespace nimbrel
