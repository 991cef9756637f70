#pragma once
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "potentials/nep/nep_model.hpp"

namespace nimbrel {

// Scratch of the kernel, sized once per compute call and cleared per atom.
struct NepWork {
    std::vector<double> q;  // n_max_radial + 1
    std::vector<double> S;  // (n_max_angular + 1) records of 80 slots
    std::vector<double> B;  // num_L blocks of n_max_angular + 1
    std::vector<double> f;  // max(basis sizes) + 1
};

constexpr int kNepSlotsPerRecord = 80;

NepWork make_nep_work(const NepModel& model);

// Writes the whole descriptor row `out_row` of atom `i` of the searched
// batch; `types` holds the type index of every atom of that batch. A latch,
// when given, is read along the atom's pairs (a cutoff far beyond the cell
// gives it millions); once it has seen a cancellation the row is left
// unfinished.
void compute_nep_atom_descriptor(const NepModel& model, const NeighborList& neighbors,
                                 const std::int32_t* types, std::int64_t i, std::int64_t out_row,
                                 double* out, NepWork& work, CancelLatch* latch = nullptr);

}  // namespace nimbrel
