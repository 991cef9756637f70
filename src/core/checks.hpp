#pragma once
// The invalid-argument failure every check raises, and the small value and
// length tests the option checks share.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

// Bad input: reaches Python as ValueError with exactly this message.
[[noreturn]] inline void fail(const std::string& message) { throw std::invalid_argument(message); }

// Neither infinite nor NaN.
inline bool all_finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

inline bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// -0.0 passes: it does not compare below zero.
inline bool non_negative_finite(double v) { return std::isfinite(v) && !(v < 0.0); }

// Whether a list of `length` values has the shape of the given dimensions,
// counts from the options that may be negative or huge: no list has a
// negative dimension or more values than 64 bits count.
template <class... Dims>
bool length_is(std::size_t length, std::int64_t first, Dims... rest) {
    const std::int64_t dims[] = {first, static_cast<std::int64_t>(rest)...};
    std::int64_t p = 1;
    for (std::int64_t d : dims)
        if (d < 0 || __builtin_mul_overflow(p, d, &p)) return false;
    return static_cast<std::uint64_t>(p) == length;
}

}  // namespace nimbrel
