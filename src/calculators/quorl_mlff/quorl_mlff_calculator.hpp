#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "calculators/quorl_mlff/quorl_mlff_basis.hpp"
#include "calculators/quorl_mlff/quorl_mlff_options.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

class QUORLMlffCalculator {
public:
    // Checks the options and builds the radial basis; throws instead of
    // creating a calculator that could not compute.
    explicit QUORLMlffCalculator(QUORLMlffOptions options);

    const QUORLMlffOptions& options() const { return options_; }
    const QUORLMlffRadialBasis& basis() const { return basis_; }
    std::int64_t feature_count() const { return feature_count_; }
    const std::vector<std::int32_t>& species() const { return options_.species; }
    const std::vector<std::int32_t>& radial_counts() const { return basis_.counts; }
    // Does not wait for a running compute; later calls fail.
    void close() { closed_.store(1, std::memory_order_relaxed); }
    bool closed() const { return closed_.load(std::memory_order_relaxed) != 0; }

    // (n_atoms, feature_count).
    std::vector<std::int64_t> result_shape(const StructureBatch& batch) const;

    // `out` holds n_atoms x feature_count doubles, already zeroed; `control`
    // is never empty. Runs with the interpreter lock released.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control);

private:
    QUORLMlffOptions options_;
    std::mutex mutex_;
    std::atomic<std::uint8_t> closed_{0};
    QUORLMlffRadialBasis basis_;
    std::int64_t feature_count_ = 0;
};

}  // namespace nimbrel
