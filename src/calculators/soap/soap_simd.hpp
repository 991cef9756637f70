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

// out[v] = sum over q = 0 .. count-1, in q order, of rows[q][offset + v] * scale[q * stride],
// each sum starting from 0; v runs over `width` independent outputs.
inline void sum_scaled_rows(double* __restrict out, const double* const* rows, std::size_t offset,
                            const double* scale, std::size_t stride, std::size_t count, std::size_t width) {
    std::size_t v = 0;
    for (; v + 8 <= width; v += 8) {
        v2d a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t q = 0; q < count; ++q) {
            const double* x = rows[q] + offset + v;
            const double s = scale[q * stride];
            const v2d vs = {s, s};
            a0 = a0 + load2(x) * vs;
            a1 = a1 + load2(x + 2) * vs;
            a2 = a2 + load2(x + 4) * vs;
            a3 = a3 + load2(x + 6) * vs;
        }
        store2(out + v, a0);
        store2(out + v + 2, a1);
        store2(out + v + 4, a2);
        store2(out + v + 6, a3);
    }
    for (; v + 2 <= width; v += 2) {
        v2d a0 = {0.0, 0.0};
        for (std::size_t q = 0; q < count; ++q) {
            const double s = scale[q * stride];
            const v2d vs = {s, s};
            a0 = a0 + load2(rows[q] + offset + v) * vs;
        }
        store2(out + v, a0);
    }
    for (; v < width; ++v) {
        double a = 0.0;
        for (std::size_t q = 0; q < count; ++q) a += rows[q][offset + v] * scale[q * stride];
        out[v] = a;
    }
}

}  // namespace nimbrel::soap_simd
