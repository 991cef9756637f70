#pragma once
// The potential behind an MtpCalculator: an MLIP-2 text file (header,
// radial coefficients and the three alpha tables) or an MLIP-4 JSON file,
// told apart by their first non-blank character.
#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "potentials/mtp/mlip4_model.hpp"

namespace nimbrel {

struct OfficialMtpModel {
    bool is_mlip4 = false;
    std::shared_ptr<NativeMtp4Model> mlip4;
    std::int32_t species_count = 0;
    double scaling = 1.0;
    std::string radial_basis_type;
    double min_dist = 0.0;
    double max_dist = 0.0;
    std::int32_t radial_basis_size = 0;
    std::int32_t radial_funcs_count = 0;
    std::int32_t alpha_moments_count = 0;
    std::vector<std::array<std::int32_t, 4>> alpha_index_basic;  // {mu, a, b, c}
    std::vector<std::array<std::int32_t, 4>> alpha_index_times;  // {i, j, multiplicity, k}
    std::vector<std::int32_t> alpha_moment_mapping;
    // Coefficient m of radial function mu of the species pair (i, j) at
    // ((i * S + j) * F + mu) * B + m.
    std::vector<double> radial_coeffs;
};

// Fills `model`, in its initial state, from the file at `path`. Every fault
// is a std::invalid_argument; MLIP-2 messages carry the prefix of
// throw_mlip2_error, MLIP-4 ones come from the JSON reader unchanged.
void read_mlip2_potential(OfficialMtpModel& model, const std::string& path);

// "invalid MLIP-2 MTP potential '<path>': <message>".
[[noreturn]] void throw_mlip2_error(const std::string& path, const std::string& message);

void mlip2_expect_token(std::istream& in, const std::string& expected, const std::string& path);
std::string mlip2_read_token(std::istream& in, const std::string& path, const std::string& label);
// A table written { {v, v, v, v}, ... } after "<name> =".
void mlip2_read_int4_rows(std::istream& in, const std::string& path, const std::string& name,
                          std::int32_t count, std::vector<std::array<std::int32_t, 4>>& rows);

}  // namespace nimbrel
