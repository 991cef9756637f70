#pragma once
// Expansion of one centre's neighbour density in radial functions times real
// solid harmonics, with the scratch and radial caches it works in.
#include <cstdint>
#include <memory>
#include <vector>

#include "calculators/soap/soap_options.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel {

// Radial rows keyed by the exact bit pattern of a distance (or squared
// distance). Open addressing over a power-of-two table; rows live in one
// flat array so they can be reached by number after the array grows.
struct SoapRadialCache {
    std::vector<std::uint64_t> keys;
    std::vector<std::int32_t> slots;  // row number, -1 for an empty slot
    std::size_t count = 0;
    std::unique_ptr<double[]> rows;  // count rows of row_length values; not zeroed:
    std::size_t row_capacity = 0;    // every row is written whole when inserted
    std::size_t row_length = 0;
    std::uint64_t rows_key = 0;              // basis key the rows were computed under
    std::vector<std::uint64_t> rows_params;  // and the full basis behind that key

    // Row number of `bits`, or -1.
    std::int32_t find(std::uint64_t bits) const;
    // Appends a row for `bits` (which must be absent) and returns its number;
    // the caller fills it.
    std::int32_t insert(std::uint64_t bits);
    double* row(std::int32_t r) { return rows.get() + static_cast<std::size_t>(r) * row_length; }
    void clear();    // forget every row, keep the storage
    void release();  // forget every row and free the storage
};

struct SoapWorkspace {
    std::vector<double> centre_harmonics;
    std::vector<double> legendre_scratch;
    std::vector<double> neighbor_harmonics;  // entry-major: (L+1)^2 values per entry
    std::vector<double> neighbor_dx, neighbor_dy, neighbor_dz;
    std::vector<double> neighbor_r2;
    std::vector<double> neighbor_r;
    std::vector<std::uint8_t> neighbor_is_self;
    std::vector<std::int32_t> neighbor_species;
    std::vector<double> entry_weights;
    std::vector<double> neighbor_gto_radial;  // uncached Gto rows, (L+1)*n values per entry
    std::vector<double> poly_accumulator;     // (channel*(L+1)^2 + lm)*G + k
    SoapRadialCache poly_cache;               // rows of (L+1) x G, keyed by r
    SoapRadialCache gto_cache;                // rows of (L+1) x n, keyed by r^2
    std::vector<double> m_sums;               // per-order sums of one degree, (2L+1) x n
    std::vector<double> mixed_sums;           // m_sums mixed by betas, (2L+1) x n
    std::vector<std::uint64_t> channel_starts;
    std::vector<std::uint64_t> channel_fill;
    std::vector<double> coefficients;  // (channel*n + i)*(L+1)^2 + lm
    std::vector<double> species_sum;
    std::vector<double> spectrum_row;

    // Working arrays of the kernel and of the driver.
    std::vector<double> degree_scales;     // Polynomial basis: t_l of each entry, (L+1) per entry
    std::vector<std::int32_t> entry_rows;  // cached radial row of each entry
    std::vector<const double*> entry_row_ptrs;
    std::vector<std::int64_t> entry_source;  // neighbour-list position of each stored entry
    std::vector<double> exp_scratch;
    std::vector<double> radial_sums;         // n values per output function, Polynomial basis
    std::vector<std::int32_t> atom_species;  // species index of each atom of the range
    std::vector<double> average_sum;         // averaged coefficients or rows
};

struct SoapExpansionInput {
    const NeighborList* list = nullptr;
    const SoapOptions* options = nullptr;
    const SoapBasisTables* tables = nullptr;
    const std::int32_t* atom_species = nullptr;  // atom a at a - first_atom
    std::int64_t first_atom = 0;
    std::int64_t channels = 0;
    bool inner_average = false;  // the call's flag: decides the Gto cache
    // Read along the passes over one centre's entries, which a cutoff far
    // beyond the cell makes millions long; once it has seen a cancellation
    // the centre's coefficients are left unfinished. None: never stops.
    CancelLatch* latch = nullptr;
};

// Whether the Gto radial values of a call go through the cache.
inline bool soap_gto_cached(const SoapOptions& o, bool inner_average) {
    return o.compression != kSoapCompressionOff || inner_average;
}

void resize_soap_workspace(SoapWorkspace& ws, const SoapOptions& options, bool outer_average);
void refresh_soap_radial_caches(SoapWorkspace& ws, const SoapOptions& options,
                                const SoapBasisTables& tables, bool inner_average);
void soap_expand_centre(const SoapExpansionInput& input, std::int64_t centre, SoapWorkspace& ws);

// Radial rows exactly as the caches hold them (also used uncached).
void soap_gto_radial_row(const SoapBasisTables& tables, double r2, double* row, double* exp_scratch);
// `scratch` holds G values.
void soap_poly_radial_row(const SoapOptions& options, double r, double* row, double* scratch);

}  // namespace nimbrel
