#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "calculators/soap/soap_expansion.hpp"
#include "calculators/soap/soap_options.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace nimbrel {

// How the driver runs the atoms of one structure for its caller. A batch of
// one structure is the whole call: it works in a workspace of its own, raises
// CancelledError itself and divides the outer average by the atom count. A
// structure of a larger batch works in the thread's workspace (whose radial
// caches later structures reuse), leaves cancellation to the batch loop and
// multiplies the outer average by 1 / count.
struct SoapRangeMode {
    bool fresh_workspace;
    bool raises_cancelled_error;
    bool divides_outer_average;
};
inline constexpr SoapRangeMode kSoapWholeCall{true, true, true};
inline constexpr SoapRangeMode kSoapBatchStructure{false, false, false};

// The workspace of the calling thread, kept until the thread ends.
SoapWorkspace& soap_thread_workspace();

// Rows for the atoms begin..end-1 of one structure whose pairs are in `list`.
// With averaging, one row at `out`; otherwise one row per atom. Atoms are
// skipped once the call's latch has seen a cancellation.
void soap_compute_atom_range(const std::int32_t* numbers, std::int64_t begin, std::int64_t end,
                             const SoapOptions& options, bool inner_average, bool outer_average,
                             const NeighborList& list, double* out, CancelLatch& latch, SoapRangeMode mode,
                             const SoapBasisTables& tables);

class SoapCalculator {
public:
    explicit SoapCalculator(SoapOptions options) : options_(std::move(options)) {}

    std::int64_t feature_count() const { return soap_feature_count(options_); }
    std::vector<std::int32_t> species() const { return options_.species; }
    void close() { closed_.store(1); }
    bool closed() const { return closed_.load() != 0; }

    // [rows, F]: one row per structure when either averaging flag is set.
    std::vector<std::int64_t> result_shape(const StructureBatch& batch, bool inner_average,
                                           bool outer_average) const;
    // `out` holds result_shape(batch, ...) values, zeroed.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control, bool inner_average,
                 bool outer_average);

    // The forms Python calls: its num_threads argument changes nothing, as the
    // search takes the options' num_threads (or 1 structure by structure).
    std::vector<std::int64_t> result_shape(const StructureBatch& batch, std::int32_t /*num_threads*/,
                                           bool inner_average, bool outer_average) const {
        return result_shape(batch, inner_average, outer_average);
    }
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control,
                 std::int32_t /*num_threads*/, bool inner_average, bool outer_average) {
        compute(batch, out, control, inner_average, outer_average);
    }

private:
    SoapOptions options_;
    std::mutex mutex_;
    std::atomic<std::uint8_t> closed_{0};
};

}  // namespace nimbrel
