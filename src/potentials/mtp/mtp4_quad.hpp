#pragma once
// Quad-double arithmetic (about 212 significant bits) and the exact
// integrals of moment-tensor products that the dependency screening of
// MLIP-4 bases compares against tiny thresholds. Everything here relies on
// strict IEEE double evaluation: contraction into fused multiply-adds or
// fast-math reassociation silently turns the error-free transforms into
// plain double arithmetic.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace nimbrel {

// Value c0 + c1 + c2 + c3 (non-overlapping, decreasing magnitude). c4 holds
// the fifth term of the last renormalisation and is never read.
struct Mtp4Quad {
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, c4 = 0.0;
};

inline Mtp4Quad mtp4quad_from_double(double d) { return Mtp4Quad{d, 0.0, 0.0, 0.0, 0.0}; }

// Renormalises five doubles into a quad.
Mtp4Quad mtp4quad_renormalise(double c0, double c1, double c2, double c3, double c4);

Mtp4Quad mtp4quad_add(const Mtp4Quad& x, const Mtp4Quad& y);
Mtp4Quad mtp4quad_neg(const Mtp4Quad& x);
Mtp4Quad mtp4quad_sub(const Mtp4Quad& x, const Mtp4Quad& y);  // x + (-y)
Mtp4Quad mtp4quad_mul(const Mtp4Quad& x, const Mtp4Quad& y);
Mtp4Quad mtp4quad_mul_double(const Mtp4Quad& x, double d);
Mtp4Quad mtp4quad_div(const Mtp4Quad& x, const Mtp4Quad& y);
// x with all four components negated when c0 < 0.
Mtp4Quad mtp4quad_abs(const Mtp4Quad& x);
// x > t and x < t for a double t, decided by c0 and then by the sign of the
// first nonzero of c1, c2, c3. Both are false when c0 is NaN.
bool mtp4quad_greater(const Mtp4Quad& x, double t);
bool mtp4quad_less(const Mtp4Quad& x, double t);

// Exponents (a, b, c) of the x, y and z components of a unit direction.
using Mtp4Triple = std::array<std::int32_t, 3>;
// A polynomial in direction components with every z power reduced to 0 or
// 1 through x^2 + y^2 + z^2 = 1, keyed by exponent triple.
using Mtp4ReducedMap = std::map<Mtp4Triple, Mtp4Quad>;

Mtp4ReducedMap reduce_z_powers(const Mtp4Triple& triple, std::map<Mtp4Triple, Mtp4ReducedMap>& memo);

// Integral of the product of the monomials of one group of vertices that
// share a radial label: the distinct reduced monomials are treated as
// independent standard normal variables (Isserlis' rule).
Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Triple>& triples);

// Integral of a contraction graph (n labels, then the n x n contraction
// matrix row by row; the diagonal is not read) with one exponent triple per
// vertex. Vertices of one label form a group only where they are adjacent,
// so callers order the vertices by label first.
Mtp4Quad integrate_contraction(std::int32_t n, const std::vector<std::int32_t>& values,
                               const std::vector<Mtp4Triple>& triples);

}  // namespace nimbrel
