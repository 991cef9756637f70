#pragma once
// Two-lane vectors over independent outputs. Each lane performs exactly the
// scalar operations in the scalar order (no contraction is allowed by the
// build), so results are bitwise those of the plain loops.
#include <cstddef>

namespace nimbrel::soap_simd {

typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, v2d v) { __builtin_memcpy(p, &v, sizeof v); }

// acc[i] += (x[i] * a) * b
inline void add_scaled2(double* __restrict acc, const double* __restrict x, double a, double b,
                        std::size_t n) {
    const v2d va = {a, a}, vb = {b, b};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v2d s0 = load2(acc + i) + (load2(x + i) * va) * vb;
        const v2d s1 = load2(acc + i + 2) + (load2(x + i + 2) * va) * vb;
        store2(acc + i, s0);
        store2(acc + i + 2, s1);
    }
    for (; i + 2 <= n; i += 2) store2(acc + i, load2(acc + i) + (load2(x + i) * va) * vb);
    for (; i < n; ++i) acc[i] += (x[i] * a) * b;
}

// acc[i] += x[i] * a
inline void add_scaled(double* __restrict acc, const double* __restrict x, double a, std::size_t n) {
    const v2d va = {a, a};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v2d s0 = load2(acc + i) + load2(x + i) * va;
        const v2d s1 = load2(acc + i + 2) + load2(x + i + 2) * va;
        store2(acc + i, s0);
        store2(acc + i + 2, s1);
    }
    for (; i + 2 <= n; i += 2) store2(acc + i, load2(acc + i) + load2(x + i) * va);
    for (; i < n; ++i) acc[i] += x[i] * a;
}

}  // namespace nimbrel::soap_simd
