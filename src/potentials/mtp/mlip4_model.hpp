#pragma once
// An MLIP-4 pair-descriptor potential read from its JSON file, and the
// radial basis and radial functions of one atom pair evaluated from it.
#include <cstdint>
#include <memory>
#include <string>

#include "potentials/mtp/mlip4_state.hpp"

namespace nimbrel {

// Never changed once loaded; shared read-only by the calls that use it.
struct NativeMtp4Model {
    std::unique_ptr<NativeMtp4State> state = std::make_unique<NativeMtp4State>();
};

// Reads the file at `path` into a fresh state and installs it in `model`.
// Every fault of the file is a std::invalid_argument (the compiler's own
// failures keep their types).
void read_mlip4_potential(NativeMtp4Model& model, const std::string& path);

// Q[0 .. basis_size-1] for one pair at squared distance d2 (> 0, within
// maxdist); ti and tj are the species indices of the centre and neighbour.
void mlip4_radial_basis(const NativeMtp4State& state, double d2, std::int32_t ti, std::int32_t tj,
                        double* Q);

// f[0 .. radial_funcs_count-1] of the pair (ti, tj) from its basis values.
void mlip4_radial_functions(const NativeMtp4State& state, const double* Q, std::int32_t ti, std::int32_t tj,
                            double* f);

}  // namespace nimbrel
