#pragma once
#include "core/structure_batch.hpp"

namespace nimbrel {

// A usable cell: lattice vectors as rows, the adjugate inverse (fractional
// f_j = sum_i r_i inv[i][j]) and the volume. The search and the matrices
// share it so that both form fractional coordinates with the same bits.
struct CellFrame {
    double a[3][3];
    double inv[3][3];
    double volume;
};

// Throws "cell matrix is singular".
CellFrame cell_frame(const double* cell);

}  // namespace nimbrel
