/*
 * Builds a CellFrame from a row-major 3x3 cell. The nonsingular determinant yields the inverse and
 * the absolute volume, and both matrices are then copied row by row.
 */
#include "core/cell_frame.hpp"

#include <cmath>

namespace nimbrel {

CellFrame cell_frame(const double* c) {
    const double det = nonsingular_cell_determinant(c);
    double inv[9];
    cell_inverse(c, det, inv);
    CellFrame f;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            f.a[r][k] = c[3 * r + k];
            f.inv[r][k] = inv[3 * r + k];
        }
    f.volume = std::fabs(det);
    return f;
}

}  // namespace nimbrel
