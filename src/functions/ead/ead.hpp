#pragma once
// Embedded-atom density: per centre atom, Cartesian moments of the
// neighbour density (weighted by atomic number, a cosine cutoff and one
// Gaussian per (eta, rs) pair), contracted per degree into rotation
// invariants.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

struct EadParameters {
    std::int32_t max_degree = 3;
    double cutoff = 6.0;
    std::vector<double> eta;
    std::vector<double> rs;
};

struct EadMomentTuple {
    std::int32_t lx = 0, ly = 0, lz = 0, degree = 0;
};

// By degree, then lx, then ly, each ascending: the moments of degree at most
// L are the first (L + 1)(L + 2)(L + 3) / 6 entries.
std::vector<EadMomentTuple> ead_moments(std::int32_t max_degree);

// [n_atoms, (max_degree + 1) x len(eta) x len(rs)]; runs before the result
// exists, with the interpreter lock held. A max_degree below -1 gives a
// negative width, which the array creation refuses.
std::vector<std::int64_t> ead_shape(const StructureBatch& batch, const EadParameters& p);

// The work after the interpreter lock is released; `out` is the zero-filled
// result of ead_shape.
void compute_ead(const StructureBatch& batch, const EadParameters& p, double* out,
                 const ControlPtr& control);

}  // namespace nimbrel
