#pragma once
// Overflow-checked 64-bit size arithmetic. Feature counts and result shapes
// come from user options; a wrapped product would size a buffer too small.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace nimbrel {

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error("size computation overflows 64 bits");
    return r;
}

inline std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("size computation overflows 64 bits");
    return r;
}

inline std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("size computation overflows 64 bits");
    return r;
}

// Product of several factors, each checked.
template <class... Ts>
inline std::int64_t checked_product(std::int64_t first, Ts... rest) {
    std::int64_t r = first;
    ((r = checked_mul(r, static_cast<std::int64_t>(rest))), ...);
    return r;
}

// A count that must also fit a 32-bit index.
inline std::int32_t checked_int32(std::int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) throw std::overflow_error("size computation overflows 32 bits");
    return static_cast<std::int32_t>(v);
}

// Counts read from a model file, which may fill all 64 unsigned bits; an
// overflow names what overflowed: std::overflow_error "<what> is too large".
inline std::uint64_t checked_count_mul(std::uint64_t a, std::uint64_t b, const std::string& what) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error(what + " is too large");
    return r;
}

inline std::uint64_t checked_count_add(std::uint64_t a, std::uint64_t b, const std::string& what) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error(what + " is too large");
    return r;
}

// Adds `add` to `total` unless the sum overflows; false then, and `total` is
// not to be used. For totals that are only compared with what a file holds:
// one beyond 64 bits can never be met.
inline bool add_if_fits(std::uint64_t& total, std::uint64_t add) {
    return !__builtin_add_overflow(total, add, &total);
}

}  // namespace nimbrel
