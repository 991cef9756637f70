#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "calculators/soap_turbo/soap_turbo_options.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// Fills `out` (n_atoms x soap_turbo_feature_count(options)) or throws. Checks
// the options before the batch; one neighbour search serves the whole batch.
// `widths`, where given, remembers the width probe's outcome for these
// options between calls: an undecided one is probed here and filled in.
void soap_turbo_compute_batch(const StructureBatch& batch, const SoapTurboOptions& options, double* out,
                              const ControlPtr& control, SoapTurboWidths* widths = nullptr);

class SoapTurboCalculator {
public:
    explicit SoapTurboCalculator(SoapTurboOptions options) : options_(std::move(options)) {}

    const SoapTurboOptions& options() const { return options_; }
    // Never fails: options whose width does not fit 64 bits report -1 (compute
    // refuses them with an overflow error).
    std::int64_t feature_count() const;
    std::vector<std::int32_t> species() const { return options_.species; }
    void close() { closed_.store(1, std::memory_order_relaxed); }
    bool closed() const { return closed_.load(std::memory_order_relaxed) != 0; }

    // (n_atoms, feature_count); a negative width is left for the array
    // library to refuse, an overflowing one is an overflow error.
    std::vector<std::int64_t> result_shape(const StructureBatch& batch) const;

    // `out` holds result_shape(batch) values. Runs with the interpreter lock
    // released.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control);

private:
    SoapTurboOptions options_;
    std::mutex mutex_;
    std::atomic<std::uint8_t> closed_{0};
    // The options never change, so the width probe, which costs a fixed
    // amount per call, runs at the first compute that reaches it and its
    // outcome serves every later one. Guarded by mutex_.
    SoapTurboWidths widths_ = SoapTurboWidths::undecided;
};

}  // namespace nimbrel
