#pragma once
// Many-body tensor representation: one geometry function of atoms, pairs or
// triplets, weighted and spread as Gaussians over a fixed grid, one grid block
// for each species, species pair or species triplet.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

enum MbtrGeometry : std::int32_t {
    kMbtrAtomicNumber = 0,
    kMbtrDistance = 1,
    kMbtrInverseDistance = 2,
    kMbtrAngle = 3,
    kMbtrCosine = 4,
};

// Any other value weights every term by one.
enum MbtrWeighting : std::int32_t {
    kMbtrUnity = 0,
    kMbtrExponential = 1,
    kMbtrInverseSquare = 2,
    kMbtrSmoothCutoff = 3,
};

// Any other value leaves the rows as they are.
enum MbtrNormalization : std::int32_t {
    kMbtrNoNormalization = 0,
    kMbtrL2 = 1,
    kMbtrAtomCount = 2,
    kMbtrVolume = 3,
};

struct MbtrParameters {
    std::vector<std::int32_t> species;
    std::int32_t geometry = kMbtrDistance;
    std::int32_t weighting = kMbtrExponential;
    std::int32_t normalization = kMbtrNoNormalization;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double grid_sigma = 0.1;
    std::int32_t grid_n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 6.0;
    double sharpness = 2.0;
    bool local = false;
};

// Number of grid blocks of a row. Checked: a species count whose block count
// overflows 64 bits raises std::overflow_error.
std::int64_t mbtr_block_count(const MbtrParameters& p);

// [rows, blocks x grid_n]; runs before the result exists, with the
// interpreter lock held. A negative grid_n gives a negative width, which the
// array creation refuses.
std::vector<std::int64_t> mbtr_shape(const StructureBatch& batch, const MbtrParameters& p);

// The neighbour cutoff of a call with a geometry other than 0.
double mbtr_neighbor_cutoff(const MbtrParameters& p);

// The work after the interpreter lock is released; `out` is the zero-filled
// result of mbtr_shape.
void compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, double* out,
                  const ControlPtr& control);

// Normalises one row in place. `species_counts` holds the count of each species
// of the row's structure; it and `volume` are read only by the cell-volume
// normalisation.
void normalize_mbtr_row(double* row, std::int64_t width, const MbtrParameters& p, std::int64_t n_atoms,
                        const std::vector<std::int64_t>& species_counts, double volume);

}  // namespace nimbrel
