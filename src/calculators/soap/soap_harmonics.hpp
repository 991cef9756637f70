#pragma once
// Real solid harmonics R_lm(d) = |d|^l Y_lm(d/|d|), orthonormal, with the
// Condon-Shortley phase. Index lm = l*l + (l - m): within a degree the order
// runs from m = +l down to m = -l.
#include <cstdint>

namespace nimbrel {

// All (L+1)^2 values of (x, y, z) into `out`. `norms` holds N_lm at l*(L+1)+m;
// `scratch` needs (L+1)^2 values. Degrees up to 6 are evaluated as
// polynomials, higher ones by the recursion in spherical coordinates.
void soap_solid_harmonics(double x, double y, double z, std::int32_t l_max, const double* norms,
                          double* out, double* scratch);

// The two evaluations, exposed so they can be checked against each other.
void soap_solid_harmonics_polynomial(double x, double y, double z, std::int32_t l_max, const double* norms,
                                     double* out, double* scratch);
// Two points at once (x[0..1], y[0..1], z[0..1]), values bitwise those of
// the scalar polynomial evaluation.
void soap_solid_harmonics_polynomial_pair(const double* x, const double* y, const double* z,
                                          std::int32_t l_max, const double* norms, double* out0,
                                          double* out1);
void soap_solid_harmonics_spherical(double x, double y, double z, std::int32_t l_max, const double* norms,
                                    double* out, double* scratch);
// Two points at once, values bitwise those of the scalar spherical evaluation.
void soap_solid_harmonics_spherical_pair(const double* x, const double* y, const double* z,
                                         std::int32_t l_max, const double* norms, double* out0,
                                         double* out1);

}  // namespace nimbrel
