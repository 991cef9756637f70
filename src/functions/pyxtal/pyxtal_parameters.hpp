#pragma once
// The arguments of compute_pyxtal, carried unchanged from the entry point to
// the kernels. Nothing here is checked; compute_pyxtal_batch does that.
#include <cstdint>
#include <vector>

namespace nimbrel {

// The int `kind`: every value other than these behaves as kPyxtalSo4Scaled.
enum PyxtalKind : std::int32_t {
    kPyxtalSo3 = 0,         // SO(3) power spectrum
    kPyxtalSo4Numbers = 1,  // SO(4), weights are atomic numbers, 2J up to 2 l_max
    kPyxtalSo4Scaled = 2,   // SO(4), weights from neighbor_weights or weight_scale
    kPyxtalSo4Snap = 3,     // SO(4), 2J up to twojmax, triples filtered by diagonal
};

struct PyxtalParameters {
    std::int32_t kind = kPyxtalSo3;
    std::int32_t n_max = 0;
    std::int32_t l_max = 0;
    double cutoff = 0.0;
    double alpha = 0.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 0.0;
    double rfac0 = 0.0;
    double rmin0 = 0.0;
    double rcutfac = 0.0;
    std::vector<double> neighbor_weights;  // empty, or one per atom of the batch
    std::vector<double> neighbor_radii;    // empty, or one per atom of the batch
    std::int32_t twojmax = 3;
    std::int32_t diagonal = 3;
};

}  // namespace nimbrel
