#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// Values of SoapTurboOptions::basis.
enum SoapTurboBasis : std::int32_t {
    kSoapTurboPoly3 = 0,       // every radial function is a polynomial
    kSoapTurboPoly3Gauss = 1,  // the last one of each species is a Gaussian at the centre
};

// Values of SoapTurboOptions::radial_enhancement.
enum SoapTurboRadialEnhancement : std::int32_t {
    kSoapTurboEnhancementOff = 0,
    kSoapTurboEnhancementLinear = 1,
    kSoapTurboEnhancementQuadratic = 2,
};

// Plain record; the calculator checks it on every compute. Per-species lists
// are indexed by the position of the atomic number in `species`.
struct SoapTurboOptions {
    std::vector<std::int32_t> species;
    std::vector<std::int32_t> alpha_max;
    std::vector<std::int32_t> central_species;  // empty: every species
    std::vector<double> atom_sigma_r;
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    std::int32_t l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    std::int32_t radial_enhancement = kSoapTurboEnhancementOff;
    std::int32_t basis = kSoapTurboPoly3;
    std::string compression;
    std::int32_t num_threads = 0;
};

// What a compression text asks for once normalised.
struct SoapTurboCompression {
    enum Kind { none, trivial, mixed, invalid } kind = none;
    int i = 0;  // mixed "i_j" only
    int j = 0;
};

// ASCII lower case; "off" and "none" become "".
std::string normalize_soap_turbo_compression(const std::string& text);
SoapTurboCompression parse_soap_turbo_compression(const std::string& text);

// Invalid-argument errors, first failing check wins: the checks of the
// fields, in their order, then the widths (below).
void check_soap_turbo_option_values(const SoapTurboOptions& options);

// What the width probe finds for options that passed the checks of the
// fields: whether every derived width is usable and, if not, which message
// refuses them. A function of the options alone.
enum class SoapTurboWidths : std::uint8_t {
    undecided,  // not probed yet
    finite,
    filter,   // only the soft-region filter nf is to blame
    species,  // the per-species widths are
};
SoapTurboWidths probe_soap_turbo_widths(const SoapTurboOptions& options);
// Throws the message of a refused outcome; returns for `finite`.
void refuse_soap_turbo_widths(SoapTurboWidths widths);

// Width of a row for the compression that is actually built. Any options give
// an integer (a compression text the checks reject counts 0; l_max below -1
// gives a negative width); a count beyond 64 bits is an overflow error.
std::int64_t soap_turbo_feature_count(const SoapTurboOptions& options);

// One row per output feature; row f sums weights[e] * P[sources[e]] for e in
// row_offsets[f] .. row_offsets[f+1]-1, sources increasing within the row.
struct SoapTurboCompressionMatrix {
    std::vector<std::int64_t> row_offsets{0};
    std::vector<std::int64_t> sources;
    std::vector<double> weights;
    std::int64_t rows() const { return static_cast<std::int64_t>(row_offsets.size()) - 1; }
};

// For options that passed check_soap_turbo_option_values and the width probe.
SoapTurboCompressionMatrix build_soap_turbo_compression(const SoapTurboOptions& options);

}  // namespace nimbrel
