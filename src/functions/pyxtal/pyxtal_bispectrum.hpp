#pragma once
// SO(4) bispectrum of one atom: the neighbour density mapped onto the
// four-dimensional hypersphere, expanded in Wigner-like matrices u_J of
// doubled angular momentum J, and coupled by Clebsch-Gordan coefficients.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "functions/pyxtal/pyxtal_parameters.hpp"

namespace nimbrel {

struct So4IndexTriple {
    std::int32_t two_j1 = 0;
    std::int32_t two_j2 = 0;
    std::int32_t two_j = 0;
};

struct So4Complex {
    double re = 0.0;
    double im = 0.0;
};

// Blocks J = 0 .. two_j_max of (J + 1)^2 entries [mb][ma], row-major.
std::int64_t so4_block_start(std::int64_t two_j);

// False when some Clebsch-Gordan coefficient up to this doubled angular
// momentum would form a factorial product beyond the double range.
bool so4_degree_supported(std::int64_t two_j_max);

std::vector<So4IndexTriple> build_so4_index_triples(std::int32_t two_j_max, std::int32_t diagonal,
                                                    bool snap);

// The length of build_so4_index_triples(two_j_max, diagonal, snap), also
// for degrees whose coefficients overflow, without forming the list; in
// time quadratic in two_j_max.
std::int64_t so4_index_triple_count(std::int64_t two_j_max, std::int32_t diagonal, bool snap);

// Doubled angular momenta; ma1, ma2 count the magnetic index from the bottom.
double clebsch_gordan(std::int32_t two_j1, std::int32_t two_j2, std::int32_t two_j, std::int32_t ma1,
                      std::int32_t ma2);

// The pair's angle theta0 = (rho - rmin0) rfac0 pi / (rc_ij - rmin0).
double so4_angle(double rho, double rc_ij, double rmin0, double rfac0);

// False when some pair the rows can meet, nearer than `search_radius` and
// within its pair cutoff, would have an angle beyond the double range.
bool so4_angles_finite(const PyxtalParameters& p, double search_radius);

// False when one neighbour alone, of the largest weight at its largest
// switching value, would already give an infinite component of `triples`.
// Kind 1 weighs by atomic numbers, which no int32 can make overflow.
bool so4_weights_finite(const PyxtalParameters& p, double search_radius,
                        const std::vector<So4IndexTriple>& triples);

// The pair's expansion u, written over every block of `u` (size
// so4_block_start(two_j_max + 1)).
void so4_u_list(double x, double y, double z, double rho, double rc_ij, double rmin0, double rfac0,
                std::int32_t two_j_max, So4Complex* u);

// The coefficients each triple couples with, CG(two_j1, two_j2, two_j, ma1, ma2)
// at ma1 * (two_j2 + 1) + ma2; empty for a triple whose component is zero.
// They are the values clebsch_gordan gives, formed once per call instead of
// once per use.
// The latch is read between triples: at a high degree the tables take a
// good part of a second.
std::vector<std::vector<double>> so4_coupling_tables(const std::vector<So4IndexTriple>& triples,
                                                     CancelLatch& latch);

// Scratch of one call, reused from atom to atom.
struct So4Workspace {
    std::vector<So4Complex> big_u;
    std::vector<So4Complex> pair_u;
    std::vector<So4Complex> z;
};

// Row of atom i (batch-wide index) over the whole batch's neighbour list:
// one value per triple. The latch is read along the row; a cancellation seen
// there throws.
void so4_bispectrum_row(std::int64_t i, const NeighborList& neighbors, const std::int32_t* numbers,
                        const PyxtalParameters& p, std::int32_t two_j_max,
                        const std::vector<So4IndexTriple>& triples,
                        const std::vector<std::vector<double>>& couplings, So4Workspace& ws, double* row,
                        CancelLatch& latch);

}  // namespace nimbrel
