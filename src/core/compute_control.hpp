#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace nimbrel {

// Shared between the computing thread and any Python thread: every field is
// a single atomic, and nothing else is published through them, so relaxed
// ordering suffices.
class ComputeControl {
public:
    void reset(std::int64_t total) {
        cancelled_.store(false, std::memory_order_relaxed);
        completed_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    std::int64_t completed() const { return completed_.load(std::memory_order_relaxed); }
    std::int64_t total() const { return total_.load(std::memory_order_relaxed); }
    void advance() { completed_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::int64_t> completed_{0};
    std::atomic<std::int64_t> total_{0};
};

using ControlPtr = std::shared_ptr<ComputeControl>;

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// True when a control is present and has been cancelled.
inline bool is_cancelled(const ControlPtr& control) { return control && control->cancelled(); }

// What one call has seen of a control that other threads may cancel and reset
// at any moment. The first cancellation observed sticks for the rest of the
// call, so every later decision (skip this unit, size this buffer, throw)
// agrees with the ones already taken; the shared byte is never re-read once
// it has been seen set. One latch per call or per unit of work, on the stack:
// it is not for sharing between threads.
class CancelLatch {
public:
    explicit CancelLatch(const ControlPtr& control) : control_(control.get()) {}
    explicit CancelLatch(const ComputeControl& control) : control_(&control) {}
    CancelLatch(const CancelLatch&) = delete;
    CancelLatch& operator=(const CancelLatch&) = delete;

    // Reads the control unless a cancellation was already seen; true from the
    // first read that saw it set onwards. Call it between units of work.
    bool poll() {
        if (!seen_ && control_ && control_->cancelled()) seen_ = true;
        return seen_;
    }
    // For a loop inside one unit of work that can run long (the pairs of one
    // centre under a cutoff far beyond the cell): reads the control at every
    // kStride-th step only, and otherwise answers from what was seen.
    static constexpr std::int64_t kStride = 1024;
    bool poll_every(std::int64_t step) { return poll_every(step, kStride); }
    // For such a loop whose steps are each costly (a large basis or grid per
    // pair): the stride that keeps about kPollWork units of arithmetic (a
    // multiply-add or so) between reads, a power of two from 1 to kStride,
    // for the step cost given; then poll_every(step, stride).
    static constexpr std::int64_t kPollWork = std::int64_t{1} << 22;
    static std::int64_t stride_for(std::int64_t cost) {
        std::int64_t stride = kStride;
        while (stride > 1 && cost > kPollWork / stride) stride >>= 1;
        return stride;
    }
    bool poll_every(std::int64_t step, std::int64_t stride) {
        return (step & (stride - 1)) == 0 ? poll() : seen_;
    }
    // What has been seen so far, without reading the control again.
    bool seen() const { return seen_; }
    // For the end of a call: any work skipped after a cancellation means no result.
    void throw_if_seen() const {
        if (seen_) throw CancelledError();
    }

private:
    const ComputeControl* control_;  // the caller keeps the control alive
    bool seen_ = false;
};

}  // namespace nimbrel
