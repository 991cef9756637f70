#pragma once
// compute_featomic_spherical: the spherical expansion of every atom's
// neighbourhood density, its radial and power spectra, and LODE.
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "functions/featomic/featomic_basis.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace nimbrel {

// Row width of each kind, in checked arithmetic.
std::int64_t featomic_spherical_width(const FeatomicParameters& p, std::int32_t kind);

// The parameter checks and the result shape [N, W]: run with the interpreter
// lock held, before the result exists.
std::vector<std::int64_t> featomic_spherical_shape(const StructureBatch& b, const FeatomicParameters& p,
                                                   std::int32_t kind);

void compute_featomic_spherical_batch(const StructureBatch& b, const FeatomicParameters& p,
                                      std::int32_t kind, double* out, const ControlPtr& control);
// The same on vector lanes of the given width (the values do not depend on it).
void compute_featomic_spherical_batch(const StructureBatch& b, const FeatomicParameters& p,
                                      std::int32_t kind, double* out, const ControlPtr& control,
                                      simd::VectorWidth lanes);

// The radial integrals of a structure's distances, by the bits of the
// distance: a pair and its reverse (and the images of one atom in its own
// neighbourhood) mostly have the same distance, and within a call the
// integrals depend on nothing else. Bounded: emptied when full.
struct RadialIntegralMemo {
    struct Slot {
        std::uint64_t key;
        std::int32_t entry;
        std::uint32_t stamp;  // the slot is empty unless it equals `stamp` below
    };
    std::size_t width = 0;  // values per distance
    std::size_t capacity = 0;
    std::size_t entries = 0;
    std::uint32_t stamp = 1;
    int shift = 64;              // 64 - log2 of the table's size
    std::vector<Slot> slots;     // a hash table, at most half full
    std::vector<double> values;  // per entry, `width` values
};

// Scratch of the per-pair evaluations, reused from pair to pair.
struct SphericalScratch {
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> radial;
    std::vector<double> raw;
    // The kept entries of one centre: their list index, distance and cutoff factor.
    std::vector<std::int64_t> entries;
    std::vector<double> distances;
    std::vector<double> factors;
    // Per kept entry, its row of `memo`; the distances the memo lacked.
    std::vector<std::int32_t> source;
    std::vector<double> missing;
    RadialIntegralMemo memo;
};

// Adds to coefficients[(c * L^2 + l^2 + l + m) * R + n] (the layout of a
// result row's species block; the caller zeroes it) the terms of centre i,
// from the neighbours in row i of `nl`. The latch is read along the row;
// once it has seen a cancellation the coefficients are unfinished.
void accumulate_spherical_expansion_centre(const NeighborList& nl, std::int64_t i,
                                           const FeatomicParameters& p,
                                           const std::vector<std::int32_t>& species_index,
                                           const std::vector<GtoRadialBasis>& bases, double* coefficients,
                                           SphericalScratch& scratch, CancelLatch& latch,
                                           simd::VectorWidth width);

// The L bases of channels 0 ... max_angular for `radius`; throws as the
// single build does.
std::vector<GtoRadialBasis> build_featomic_bases(const FeatomicParameters& p, double radius);

}  // namespace nimbrel
