#pragma once
#include <cstdint>
#include <vector>

namespace nimbrel {

// Dense square matrix, row-major: element (i, j) at i * n + j.
struct SquareMatrix {
    std::int32_t n = 0;
    std::vector<double> values;
};

// W = S^(-1/2) of a symmetric overlap matrix S (both triangles stored), by
// cyclic Jacobi rotations. Throws std::invalid_argument when S is singular or
// nearly so; `out` then has order S.n and no values.
void radial_overlap_inverse_sqrt(SquareMatrix& out, const SquareMatrix& overlap);

}  // namespace nimbrel
