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

}  // namespace nimbrel
