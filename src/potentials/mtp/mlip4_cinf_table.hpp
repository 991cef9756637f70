#pragma once
// Chebyshev series of the RadialBasisCinf recurrence coefficients, written by
// scripts/make_cinf_table.py (which says how they are derived). Do not edit.

namespace nimbrel {

// [j][k][m]: function j, coefficient k (0 x, 1 y, 2 z), term m, the
// coefficient of cos(2 m theta) with theta = acos(1.25 mindist / maxdist).
extern const double kCinfRecurrenceSeries[21][3][26];

}  // namespace nimbrel
