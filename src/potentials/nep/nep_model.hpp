#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrel {

// The descriptor part of a NEP model file. Built completely by
// read_nep_model or not at all, and never changed afterwards.
struct NepModel {
    std::string model_path;
    std::int32_t version = 0;
    std::int32_t num_types = 0;
    std::int32_t n_max_radial = 0;
    std::int32_t n_max_angular = 0;
    std::int32_t basis_size_radial = 0;
    std::int32_t basis_size_angular = 0;
    std::int32_t l_max = 0;
    std::int32_t num_L = 0;
    std::array<bool, 6> angular_flags{};
    std::int32_t dim = 0;
    double radial_cutoff = 0.0;
    double angular_cutoff = 0.0;
    std::vector<std::int32_t> species;
    std::vector<double> radial_cutoffs;
    std::vector<double> angular_cutoffs;
    std::vector<double> radial_coefficients;   // file order
    std::vector<double> angular_coefficients;  // file order
    // [(t_i * N + t_j) * (n + 1) + n][k]: centre type first, neighbour second.
    std::vector<double> pair_radial_coefficients;
    std::vector<double> pair_angular_coefficients;
    std::vector<double> pair_radial_cutoffs;   // N x N
    std::vector<double> pair_angular_cutoffs;  // N x N
    std::vector<double> q_scaler;              // dim
    std::unordered_map<std::int32_t, std::int32_t> type_of_element;
};

using NepModelPtr = std::shared_ptr<const NepModel>;

// Throws std::runtime_error when the file cannot be read, std::overflow_error
// when its sizes overflow 64 bits and std::invalid_argument for every other
// fault; the first fault in reading order decides.
NepModelPtr read_nep_model(const std::string& path);

}  // namespace nimbrel
