#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "calculators/acsf/acsf_options.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

class AcsfCalculator {
public:
    explicit AcsfCalculator(AcsfOptions options) : options_(std::move(options)) {}

    const AcsfOptions& options() const { return options_; }
    std::int64_t feature_count() const { return acsf_feature_count(options_); }
    const std::vector<std::int32_t>& species() const { return options_.species; }
    // Does not wait for a running compute; later calls fail.
    void close() { closed_.store(1, std::memory_order_relaxed); }
    bool closed() const { return closed_.load(std::memory_order_relaxed) != 0; }

    // (n_atoms, feature_count); a negative width is left for the array
    // library to refuse.
    std::vector<std::int64_t> result_shape(const StructureBatch& batch) const;

    // `out` holds n_atoms x feature_count doubles, already zeroed. Runs with
    // the interpreter lock released.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control);

private:
    AcsfOptions options_;
    std::mutex mutex_;
    std::atomic<std::uint8_t> closed_{0};
};

}  // namespace nimbrel
