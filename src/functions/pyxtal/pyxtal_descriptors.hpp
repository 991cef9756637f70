#pragma once
// compute_pyxtal: one SO(3) power-spectrum or SO(4) bispectrum row per atom.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "functions/pyxtal/pyxtal_parameters.hpp"

namespace nimbrel {

// Row width from the raw arguments. SO(4) degrees whose coupling
// coefficients would overflow are refused here, before any triple is listed.
std::int64_t pyxtal_width(const PyxtalParameters& p);

// [n_atoms, width], with the interpreter lock held before the result exists;
// no parameter is checked beyond what the width needs.
std::vector<std::int64_t> pyxtal_shape(const StructureBatch& batch, const PyxtalParameters& p);

// Runs the checks and fills `out` (n_atoms x width doubles).
void compute_pyxtal_batch(const StructureBatch& batch, const PyxtalParameters& p, double* out,
                          const ControlPtr& control);

}  // namespace nimbrel
