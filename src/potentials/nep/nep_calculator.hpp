#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "potentials/nep/nep_model.hpp"

namespace nimbrel {

struct NepOptions {
    std::string model_path;
    // 1: one neighbour search per structure; any other value: one search over
    // the whole batch. No threads are created either way.
    std::int32_t num_threads = 0;
};

class NepCalculator {
public:
    explicit NepCalculator(const NepOptions& options);

    std::int64_t feature_count() const { return model_->dim; }
    std::vector<std::int32_t> species() const { return model_->species; }
    const NepModel& model() const { return *model_; }

    void close() { closed_.store(1, std::memory_order_relaxed); }
    bool closed() const { return closed_.load(std::memory_order_relaxed) != 0; }

    std::vector<std::int64_t> result_shape(const StructureBatch& batch) const;

    // `out` holds result_shape(batch) values, zeroed (atoms of no structure stay zero). The control's
    // cancellation flag is read; the control itself is never reset or advanced.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control);

private:
    NepModelPtr model_;
    std::int32_t num_threads_ = 0;
    std::mutex mutex_;
    std::atomic<std::uint8_t> closed_{0};
};

}  // namespace nimbrel
