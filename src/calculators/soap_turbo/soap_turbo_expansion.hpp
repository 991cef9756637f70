#pragma once
#include <cstdint>
#include <vector>

#include "calculators/soap_turbo/soap_turbo_options.hpp"

namespace nimbrel {

struct SoapTurboSpeciesBasis {
    std::int32_t alpha_max = 0;
    bool gaussian_last = false;
    double sigma_ratio = 0.0;                  // atom_sigma_r / rcut_hard
    std::vector<double> inverse_sqrt_overlap;  // alpha_max x alpha_max, row-major
    // Overlaps of the polynomials with the Gaussian (Gaussian basis only).
    std::vector<double> gaussian_overlap;
};

// Throws the singular-overlap invalid argument when the basis cannot be
// orthonormalised.
SoapTurboSpeciesBasis build_soap_turbo_species_basis(const SoapTurboOptions& options, std::size_t k);

// The overlap matrix the basis orthonormalises (exposed for tests).
std::vector<double> soap_turbo_overlap_matrix(std::int32_t n, bool gaussian_last, double sigma);

// What every centre of one call shares. Coefficients of one centre are kept as
// separate real and imaginary blocks of N x n_lm values, radial index major,
// h = l(l+1)/2 + m (m >= 0 only).
struct SoapTurboTables {
    const SoapTurboOptions* options = nullptr;
    std::vector<SoapTurboSpeciesBasis> bases;
    std::vector<std::int64_t> starts;  // species block starts, then N
    std::int64_t n_radial = 0;
    std::int32_t n_lm = 0;
    std::vector<double> harmonic_norms;  // per h: sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!)
};

SoapTurboTables build_soap_turbo_tables(const SoapTurboOptions& options);

// The coefficient block of one centre and the scratch of one neighbour,
// allocated once per structure.
struct SoapTurboCoefficients {
    std::vector<double> re, im;
    std::vector<double> radial, basis_values, inner, soft;
    std::vector<double> angular_re, angular_im, legendre, smearing;
    explicit SoapTurboCoefficients(const SoapTurboTables& tables);
    void clear();
};

// Adds one neighbour (or, with `centre`, the centre's own density) of species k.
void soap_turbo_expand_neighbor(const SoapTurboTables& tables, std::size_t k, const double* displacement,
                                bool centre, double r, SoapTurboCoefficients& c);

// The centre's own Gaussian, for the Gaussian basis.
void soap_turbo_add_gaussian_centre(const SoapTurboTables& tables, std::size_t k, SoapTurboCoefficients& c);

// N(N+1)/2 (L+1) values indexed by the pair of radial indices, then l.
void soap_turbo_power_spectrum(const SoapTurboTables& tables, const SoapTurboCoefficients& c, double* out);

// e^-z i_l(z) for l = 0 .. l_max, the smearing of degree l (exposed for tests).
void soap_turbo_bessel_factors(double z, std::int32_t l_max, double* out);

// Whether the options give finite rows for the simplest structures: a lone
// centre of each central species, and one neighbour of each species at the
// distances where widths derived from the options reach their extremes or
// break down (close contact, the soft-region edge and the doubles beside it,
// the last distance below the cutoff) and on a grid between them, seen from
// a centre of its own and of another central species. For options that
// passed the other checks; a singular overlap matrix is left to the
// computation to report.
bool soap_turbo_contributions_finite(const SoapTurboOptions& options);

}  // namespace nimbrel
