#pragma once
// SO(3) power spectrum: a Gaussian-smeared neighbour density expanded on an
// orthonormalised polynomial radial basis and complex spherical harmonics.
#include <complex>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "functions/pyxtal/pyxtal_parameters.hpp"

namespace nimbrel {

// W = S^(-1/2) of a symmetric n x n matrix (row-major) by Jacobi rotations,
// largest off-diagonal element first. Fails with the parameter message when
// an eigenvalue is not above 2^-52: such a basis has lost its independence
// to rounding and would only give non-finite rows.
std::vector<double> pyxtal_inverse_sqrt_overlap(const std::vector<double>& s, std::int32_t n);

// Overlap of the polynomial functions (rc - r)^(a+2), a = 1 .. n.
std::vector<double> pyxtal_polynomial_overlap(std::int32_t n);

// What the harmonics, the Bessel series and the expansion take from the
// degree alone, formed once instead of once per pair (the same values).
struct PyxtalSo3Degrees {
    std::int32_t l_max = 0;
    std::vector<double> harmonic_norm;  // sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!) at l (l+1) / 2 + m
    // Per order m the last degree whose factor above is formed without
    // underflow (m - 1 when none is); the harmonics beyond come from the
    // normalised recurrence.
    std::vector<std::int32_t> harmonic_top;
    std::vector<double> series_shift;    // (l + 1) ln 2
    std::vector<double> series_gamma;    // lgamma(l + 3/2)
    std::vector<double> expansion_norm;  // sqrt(2 sqrt(2) pi / sqrt(2l + 1))
    // Per cell of |x| >= 1 (16 to an octave, see bessel_cell) where some
    // degree comes from the downward ratios: the first such degree, the
    // degree they are normalised to and the start of the downward
    // recurrence. Arguments past the last cell use the upward recurrence
    // throughout.
    std::vector<std::int32_t> downward_first;
    std::vector<std::int32_t> downward_anchor;
    std::vector<std::int32_t> downward_top;
};

PyxtalSo3Degrees pyxtal_so3_degrees(std::int32_t l_max);

struct PyxtalSo3Table {
    PyxtalSo3Degrees degrees;
    std::int32_t n_max = 0;
    std::int32_t l_max = 0;
    std::int64_t n_nodes = 0;
    std::vector<double> radii;         // r_q per node
    std::vector<double> weights;       // G[n][q], n-major: Gaussian of the node included
    std::vector<double> bare_weights;  // G[n][q] without e^(-alpha r_q^2)
    // False when a normalisation of the basis, a value above or the largest
    // Bessel argument 2 alpha r r_q (r below the cutoff) is not a finite
    // double: such parameters would give rows of NaN, or zero the functions
    // whose normalisation overflowed.
    bool finite = true;
};

// W of the basis; refuses a basis whose overlap is numerically singular.
std::vector<double> pyxtal_so3_orthonormaliser(std::int32_t n_max);

PyxtalSo3Table pyxtal_so3_radial_table(const PyxtalParameters& p, const std::vector<double>& w);

// Y_lm for l = 0 .. l_max, m = -l .. l, at l*l + l + m; `legendre` is
// scratch of (l_max + 1)^2 values.
void pyxtal_spherical_harmonics(double x, double y, double z, const PyxtalSo3Degrees& d, double* legendre,
                                std::complex<double>* out);

// i_l(x), l = 0 .. d.l_max.
void modified_spherical_bessel_i(double x, const PyxtalSo3Degrees& d, double* out);
// e^(-|x|) i_l(x) for |x| >= 1, l = 0 .. d.l_max, where i_l itself may
// overflow.
void scaled_modified_spherical_bessel_i(double x, const PyxtalSo3Degrees& d, double* out);

struct So3Workspace {
    std::vector<std::complex<double>> coefficients;  // C[n][l][l_max + m]
    std::vector<std::complex<double>> harmonics;
    std::vector<double> legendre;
    std::vector<double> bessel;     // per node, l = 0 .. l_max
    std::vector<double> integrals;  // I[n][l]
};

// Row of atom i (batch-wide index) over the whole batch's neighbour list. The
// latch is read along the row; a cancellation seen there throws.
void pyxtal_so3_row(std::int64_t i, const NeighborList& neighbors, const std::int32_t* numbers,
                    const PyxtalParameters& p, const PyxtalSo3Table& table, So3Workspace& ws, double* row,
                    CancelLatch& latch);

}  // namespace nimbrel
