#pragma once
// Test helper: the message of the invalid-argument error a call raises.
#include <functional>
#include <stdexcept>
#include <string>

namespace nimbrel::test_support {

// "" when `f` returns without one.
inline std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace nimbrel::test_support
