#pragma once
// Moment-tensor descriptors per atom, from an MLIP-2 potential, an MLIP-4
// potential or a basis built from the options alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "potentials/mtp/mlip2_reader.hpp"

namespace nimbrel {

struct MtpOptions {
    std::vector<std::int32_t> species;
    std::string potential_path;  // empty: the built-in basis below
    double min_dist = 0.0;
    double max_dist = 5.0;
    std::int32_t radial_basis_size = 4;
    std::int32_t radial_funcs_count = 1;
    std::int32_t max_rank = 2;
    std::int32_t num_threads = 0;  // names the neighbour-search fill; no threads are made
};

// Row width of the built-in basis, from options that are not checked yet:
// negative counts give a negative width, which no result can have.
std::int64_t builtin_mtp_feature_count(const MtpOptions& options);

class MtpCalculator {
public:
    explicit MtpCalculator(MtpOptions options);

    std::int64_t feature_count() const;
    std::vector<std::int32_t> species() const { return options_.species; }
    const MtpOptions& options() const { return options_; }
    // Null without a potential file.
    const OfficialMtpModel* model() const { return model_.get(); }

    void close() { closed_.store(1, std::memory_order_relaxed); }
    bool closed() const { return closed_.load(std::memory_order_relaxed) != 0; }

    std::vector<std::int64_t> result_shape(const StructureBatch& batch) const;

    // `out` holds result_shape(batch) zeros. Advances the control once per
    // structure worked; never resets it.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control);

private:
    MtpOptions options_;
    std::shared_ptr<const OfficialMtpModel> model_;
    std::mutex mutex_;
    std::atomic<std::uint8_t> closed_{0};
};

}  // namespace nimbrel
