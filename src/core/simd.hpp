#pragma once
// Two-lane vectors over independent outputs. Each lane performs exactly the
// scalar operations in the scalar order (no contraction is allowed by the
// build), so results are bitwise those of the plain loops.
#include <cstddef>

namespace nimbrel::simd {

typedef double v2d __attribute__((vector_size(16)));
// Four lanes: one AVX register inside functions built for AVX2, two SSE2
// registers elsewhere; the same IEEE operations either way.
typedef double v4d __attribute__((vector_size(32)));

inline v2d load2(const double* p) {
    v2d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, v2d v) { __builtin_memcpy(p, &v, sizeof v); }

// Which kernels a call runs: `two` everywhere, `four` (AVX2 builds of the
// same code) only where the processor and the system support AVX2.
enum class VectorWidth { two, four };

inline VectorWidth widest_vectors() {
#if defined(__x86_64__) || defined(__i386__)
    static const VectorWidth width = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? VectorWidth::four : VectorWidth::two;
    }();
    return width;
#else
    return VectorWidth::two;
#endif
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

// out[v] = sum over q = 0 .. count-1, in q order, of
// (rows[q][offset + v] * a[q * a_stride]) * b[q * b_stride], each sum starting
// from 0; v runs over `width` independent outputs.
inline void sum_scaled_rows(double* __restrict out, const double* const* rows, std::size_t offset,
                            const double* a, std::size_t a_stride, const double* b, std::size_t b_stride,
                            std::size_t count, std::size_t width) {
    std::size_t v = 0;
    for (; v + 8 <= width; v += 8) {
        v2d s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t q = 0; q < count; ++q) {
            const double* x = rows[q] + offset + v;
            const v2d va = {a[q * a_stride], a[q * a_stride]};
            const v2d vb = {b[q * b_stride], b[q * b_stride]};
            s0 = s0 + (load2(x) * va) * vb;
            s1 = s1 + (load2(x + 2) * va) * vb;
            s2 = s2 + (load2(x + 4) * va) * vb;
            s3 = s3 + (load2(x + 6) * va) * vb;
        }
        store2(out + v, s0);
        store2(out + v + 2, s1);
        store2(out + v + 4, s2);
        store2(out + v + 6, s3);
    }
    for (; v + 2 <= width; v += 2) {
        v2d s0 = {0.0, 0.0};
        for (std::size_t q = 0; q < count; ++q) {
            const v2d va = {a[q * a_stride], a[q * a_stride]};
            const v2d vb = {b[q * b_stride], b[q * b_stride]};
            s0 = s0 + (load2(rows[q] + offset + v) * va) * vb;
        }
        store2(out + v, s0);
    }
    for (; v < width; ++v) {
        double s = 0.0;
        for (std::size_t q = 0; q < count; ++q)
            s += (rows[q][offset + v] * a[q * a_stride]) * b[q * b_stride];
        out[v] = s;
    }
}

}  // namespace nimbrel::simd
