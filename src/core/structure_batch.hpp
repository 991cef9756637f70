#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nimbrel {

// What the view builder needs to know of one converted array: its data and
// the first dimensions of its shape (no batch array may have more than three).
template <class T>
struct ArrayRef {
    const T* data = nullptr;
    std::int64_t ndim = 0;
    std::int64_t shape[3] = {0, 0, 0};
};

struct StructureBatch {
    const std::int32_t* numbers = nullptr;
    const double* positions = nullptr;
    const double* cells = nullptr;
    const std::int32_t* pbc = nullptr;
    const std::int64_t* offsets = nullptr;
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
};

using SpeciesIndexMap = std::unordered_map<std::int32_t, std::int32_t>;

StructureBatch structure_batch_from_arrays(const ArrayRef<std::int32_t>& numbers,
                                           const ArrayRef<double>& positions, const ArrayRef<double>& cells,
                                           const ArrayRef<std::int32_t>& pbc,
                                           const ArrayRef<std::int64_t>& offsets);

void validate_structure_batch(const StructureBatch& batch);
void validate_structure_batch_with_numbers(const StructureBatch& batch);
void validate_batch_offsets(const StructureBatch& batch);
void validate_batch_species(const StructureBatch& batch, const std::vector<std::int32_t>& species);

// Builds the map in list order; a repeated number is an invalid argument.
SpeciesIndexMap build_species_index_map(const std::vector<std::int32_t>& species);

// `local_offsets` must outlive the returned view.
StructureBatch single_structure_view(const StructureBatch& batch, std::int64_t s,
                                     std::int64_t (&local_offsets)[2]);

// Cofactor expansion along the first row, in the grouping every caller shares.
double cell_determinant(const double* c);
// |det| not finite or below 1e-14.
bool cell_is_singular(double det);
// The determinant of a cell that must be usable: "cell matrix is singular" otherwise.
double nonsingular_cell_determinant(const double* c);
// The adjugate divided by det, row-major: fractional f_j = sum_i r_i inv[3 i + j].
void cell_inverse(const double* c, double det, double (&inv)[9]);

}  // namespace nimbrel
