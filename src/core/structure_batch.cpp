/*
 * Wraps caller-owned flat arrays as a StructureBatch without copying, checks such batches, and
 * supplies the 3x3 cell determinant and inverse. Structure s owns atoms offsets[s] to
 * offsets[s+1], with three positions per atom and nine cell entries and three pbc flags per
 * structure. Every validator and single_structure_view index the arrays this way. The validators
 * differ in what they check and in what order, so with several faults they may report different
 * messages.
 */
#include "core/structure_batch.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"

namespace nimbrel {

namespace {

bool pbc_fully_periodic(const std::int32_t* p) { return p[0] == 1 && p[1] == 1 && p[2] == 1; }

}  // namespace

double cell_determinant(const double* c) {
    return (c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6])) +
           c[2] * (c[3] * c[7] - c[4] * c[6]);
}

bool cell_is_singular(double det) {
    const double a = std::fabs(det);
    // fabs of NaN is NaN and fails isfinite, so a NaN cell is singular. The bound is absolute, so
    // a cube of edge 1e-5 (det 1e-15) counts as singular.
    return !std::isfinite(a) || a < 1e-14;
}

double nonsingular_cell_determinant(const double* c) {
    const double det = cell_determinant(c);
    if (cell_is_singular(det)) fail("cell matrix is singular");
    return det;
}

// Requires a nonzero det; with the diagonal cell 2, 3, 4 (det 24), inv[0] = 12/24 = 0.5.
void cell_inverse(const double* c, double det, double (&inv)[9]) {
    inv[0] = (c[4] * c[8] - c[5] * c[7]) / det;
    inv[1] = (c[2] * c[7] - c[1] * c[8]) / det;
    inv[2] = (c[1] * c[5] - c[2] * c[4]) / det;
    inv[3] = (c[5] * c[6] - c[3] * c[8]) / det;
    inv[4] = (c[0] * c[8] - c[2] * c[6]) / det;
    inv[5] = (c[2] * c[3] - c[0] * c[5]) / det;
    inv[6] = (c[3] * c[7] - c[4] * c[6]) / det;
    inv[7] = (c[1] * c[6] - c[0] * c[7]) / det;
    inv[8] = (c[0] * c[4] - c[1] * c[3]) / det;
}

StructureBatch structure_batch_from_arrays(const ArrayRef<std::int32_t>& numbers,
                                           const ArrayRef<double>& positions, const ArrayRef<double>& cells,
                                           const ArrayRef<std::int32_t>& pbc,
                                           const ArrayRef<std::int64_t>& offsets) {
    // Expected shapes are numbers (n), positions (n, 3), cells (S, 3, 3), pbc (S, 3) and offsets
    // (S + 1), so offsets has at least one entry and S is never negative.
    const bool shapes_ok = numbers.ndim == 1 && positions.ndim == 2 && positions.shape[1] == 3 &&
                           cells.ndim == 3 && cells.shape[1] == 3 && cells.shape[2] == 3 && pbc.ndim == 2 &&
                           pbc.shape[1] == 3 && offsets.ndim == 1 && offsets.shape[0] >= 1;
    if (!shapes_ok) fail("invalid StructureBatch array shapes");
    if (positions.shape[0] != numbers.shape[0] || offsets.shape[0] != cells.shape[0] + 1 ||
        offsets.shape[0] != pbc.shape[0] + 1)
        fail("StructureBatch arrays have inconsistent lengths");
    // The view only borrows the data pointers, so the arrays must outlive it; offset values are
    // not checked here.
    StructureBatch b;
    b.numbers = numbers.data;
    b.positions = positions.data;
    b.cells = cells.data;
    b.pbc = pbc.data;
    b.offsets = offsets.data;
    b.n_structures = offsets.shape[0] - 1;
    b.n_atoms = numbers.shape[0];
    return b;
}

// Atomic numbers are not checked; validate_structure_batch_with_numbers also requires them to be
// at least 1.
void validate_structure_batch(const StructureBatch& b) {
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr) fail("invalid structure batch");
    // An empty batch is accepted even with null data arrays.
    if (b.n_structures == 0) return;
    if (!b.numbers || !b.positions || !b.cells || !b.pbc) fail("structure batch contains null arrays");
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
        if (!pbc_fully_periodic(b.pbc + 3 * s)) fail("only fully periodic structures are supported");
        if (cell_is_singular(cell_determinant(b.cells + 9 * s))) fail("cell matrix is singular");
    }
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms)
        fail("offsets do not describe the flattened arrays");
    for (std::int64_t i = 0; i < 3 * b.n_atoms; ++i)
        if (!std::isfinite(b.positions[i])) fail("positions must be finite");
}

void validate_structure_batch_with_numbers(const StructureBatch& b) {
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr) fail("invalid structure batch");
    if (b.n_structures == 0) return;
    if (!b.numbers || !b.positions || !b.cells || !b.pbc) fail("structure batch contains null arrays");
    // Tests the offset ends before the per-structure loop, the reverse of
    // validate_structure_batch's order.
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms)
        fail("offsets do not describe the flattened arrays");
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
        if (!pbc_fully_periodic(b.pbc + 3 * s)) fail("only fully periodic structures are supported");
        if (cell_is_singular(cell_determinant(b.cells + 9 * s))) fail("cell matrix is singular");
    }
    for (std::int64_t j = 0; j < b.n_atoms; ++j) {
        if (b.numbers[j] < 1) fail("atomic numbers must be positive");
        const double* r = b.positions + 3 * j;
        if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2]))
            fail("positions must be finite");
    }
}

// Checks only offsets, leaving the data pointers, pbc and cells untested.
void validate_batch_offsets(const StructureBatch& b) {
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr) fail("invalid structure batch");
    if (b.n_structures == 0) return;
    for (std::int64_t s = 0; s < b.n_structures; ++s)
        if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms)
        fail("offsets do not describe the flattened arrays");
}

// Maps each atomic number to its position in the list: {8, 1} gives 8 -> 0 and 1 -> 1.
SpeciesIndexMap build_species_index_map(const std::vector<std::int32_t>& species) {
    SpeciesIndexMap map;
    map.reserve(species.size());
    for (std::size_t k = 0; k < species.size(); ++k)
        if (!map.emplace(species[k], static_cast<std::int32_t>(k)).second)
            fail("species must not contain duplicates");
    return map;
}

void validate_batch_species(const StructureBatch& b, const std::vector<std::int32_t>& species) {
    // Built first, so a duplicate species fails even for a batch with no atoms.
    const SpeciesIndexMap map = build_species_index_map(species);
    // Reads numbers for every atom without the null and offset checks the other validators make.
    for (std::int64_t j = 0; j < b.n_atoms; ++j) {
        if (b.numbers[j] <= 0) fail("atomic numbers must be positive");
        if (map.find(b.numbers[j]) == map.end())
            fail("batch contains an atomic number outside calculator species");
    }
}

// s must index an existing structure. With offsets {0, 3, 5} and s = 1, begin is 3, local_offsets
// is {0, 2} and positions start 9 doubles in.
StructureBatch single_structure_view(const StructureBatch& b, std::int64_t s,
                                     std::int64_t (&local_offsets)[2]) {
    const std::int64_t begin = b.offsets[s];
    local_offsets[0] = 0;
    local_offsets[1] = b.offsets[s + 1] - begin;
    StructureBatch v;
    v.numbers = b.numbers + begin;
    v.positions = b.positions + 3 * begin;
    v.cells = b.cells + 9 * s;
    v.pbc = b.pbc + 3 * s;
    v.offsets = local_offsets;
    v.n_structures = 1;
    v.n_atoms = local_offsets[1];
    return v;
}

}  // namespace nimbrel
