#pragma once
// SOAP configuration, its checks, and the tables prepared once per compute call.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/constants.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

enum SoapRadialBasis : std::int32_t { kSoapGto = 0, kSoapPolynomial = 1 };
enum SoapWeightingFunction : std::int32_t {
    kSoapWeightNone = 0,
    kSoapWeightPoly = 1,
    kSoapWeightPow = 2,
    kSoapWeightExp = 3
};
enum SoapCompression : std::int32_t {
    kSoapCompressionOff = 0,
    kSoapSpeciesSum = 1,
    kSoapSpeciesVsSum = 2,
    kSoapSpeciesDiagonal = 3,
};

struct SoapOptions {
    std::vector<std::int32_t> species;
    double r_cut = 6.0;
    std::int32_t n_max = 8;
    std::int32_t l_max = 6;
    double sigma = 1.0;
    std::int32_t radial_basis = kSoapGto;
    std::vector<double> alphas;  // index l*n_max + n
    std::vector<double> betas;   // index (l*n_max + n_out)*n_max + n_prim
    std::vector<double> radial_grid;
    std::vector<double> radial_weights;
    std::vector<double> radial_values;  // index n*G + k
    std::int32_t weighting_function = kSoapWeightNone;
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;  // kept for callers; nothing reads it
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    std::int32_t compression = kSoapCompressionOff;
    bool inner_average = true;
    bool outer_average = false;
    std::int32_t num_threads = 0;
};

// Everything derived from the options that every centre of one call shares.
struct SoapBasisTables {
    SpeciesIndexMap species_index;
    std::vector<double> l_factors;         // L+1
    std::vector<double> harmonic_norms;    // (L+1) x (L+1), row l, column m
    std::vector<double> gto_coefficients;  // index l*n + i
    std::vector<double> gto_exponents;     // index l*n + i
    std::uint64_t gto_cache_key = 0;
    std::vector<std::uint64_t> gto_cache_params;  // what gto_cache_key hashes, in full
    std::vector<double> poly_projection;          // index k*n + i
    std::vector<double> poly_weights;             // G
    std::uint64_t poly_cache_key = 0;
    std::vector<std::uint64_t> poly_cache_params;  // what poly_cache_key hashes, in full
    double gto_prefactor = kPiToThreeHalves;

    // Derived for the Gto kernel only.
    // gto_mixing[(l*n + i)*n + i'] = gto_prefactor * betas[(l*n + i')*n + i]: the
    // product is formed once here, in the same order the projection uses.
    std::vector<double> gto_mixing;
    // Distinct exponents, and for each (l, i) the position of its exponent, so
    // one exponential serves every (l, i) sharing the same bit pattern.
    std::vector<double> gto_unique_exponents;
    std::vector<std::int32_t> gto_exponent_slot;
};

// Throws std::invalid_argument with the first failing message.
void check_soap_options(const SoapOptions& options);

SoapBasisTables build_soap_basis_tables(const SoapOptions& options);

// Values in one descriptor row; throws std::overflow_error when the count
// does not fit 64 bits.
std::int64_t soap_feature_count(const SoapOptions& options);

// Neighbour cutoff of a call: sigma * sqrt(2 ln 1000) + r_cut, where a Gaussian
// of width sigma has fallen to 1/1000 of its peak beyond r_cut.
double soap_neighbor_cutoff(const SoapOptions& options);

// Channels of the expansion: one with SpeciesSum, one for each species otherwise.
std::int64_t soap_channel_count(const SoapOptions& options);

std::uint64_t soap_cache_key(double sigma, std::int32_t l_max, std::int32_t n_max,
                             std::initializer_list<const std::vector<double>*> lists);

// Every value the key hashes (zero of either sign as one value), with the
// list lengths: two bases share cached rows only when these are equal, since
// 64 bits cannot tell every pair of alpha lists apart.
std::vector<std::uint64_t> soap_cache_params(double sigma, std::int32_t l_max, std::int32_t n_max,
                                             std::initializer_list<const std::vector<double>*> lists);

}  // namespace nimbrel
