#pragma once
// Helpers for kernels written once over a vector type V (two or four
// doubles) and built twice: with two-lane vectors for every processor and,
// in functions built for AVX2, with four-lane ones. Each lane performs the
// scalar operations in the scalar order either way. Include only from a
// source file's kernels.

#define NIMBREL_LANES inline __attribute__((always_inline))
// Four-lane values cross no call boundary (every helper is inlined), so the
// ABI of passing them does not arise; GCC warns about it at the end of the
// file, so the warning stays off in every file that includes this.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nimbrel::simd {

template <class V>
NIMBREL_LANES V load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
NIMBREL_LANES void store(double* p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}
// x in every lane: x - 0 is x exactly, also for -0 (which x + 0 would make +0).
template <class V>
NIMBREL_LANES V broadcast(double x) {
    return x - V{};
}

}  // namespace nimbrel::simd
