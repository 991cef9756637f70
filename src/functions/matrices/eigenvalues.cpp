// Householder tridiagonalisation without accumulated transformations, then QL
// with implicit shifts. The loop and accumulation orders are fixed: callers
// compare eigenspectra to the last bit.
//
// Layout: the reduction reads row j of the lower triangle up to the diagonal
// and then column j below it. Keeping the working block fully symmetric turns
// that column into the rest of row j, so every inner loop runs over
// contiguous memory. The symmetric copy costs nothing in exactness: the
// rank-two update of element (r, c) is a*b + c*d over the same two products
// whichever triangle it is written to, and IEEE products and sums commute.
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/simd.hpp"
#include "functions/matrices/matrix_kernels.hpp"

namespace nimbrel {

namespace {

using simd::load2;
using simd::store2;
using simd::v2d;

// g[j] = sum over k = 0 .. len-1, in k order from 0.0, of row_j[k] * x[k], for
// j = first .. last-1. Four rows at a time give the processor independent
// chains; each chain keeps the serial order of its own sum.
void row_dots(const double* A, std::int64_t n, const double* x, std::int64_t len, std::int64_t count,
              double* g) {
    std::int64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const double* r0 = A + j * n;
        const double* r1 = r0 + n;
        const double* r2 = r1 + n;
        const double* r3 = r2 + n;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::int64_t k = 0; k < len; ++k) {
            const double xk = x[k];
            s0 += r0[k] * xk;
            s1 += r1[k] * xk;
            s2 += r2[k] * xk;
            s3 += r3[k] * xk;
        }
        g[j] = s0;
        g[j + 1] = s1;
        g[j + 2] = s2;
        g[j + 3] = s3;
    }
    for (; j < count; ++j) {
        const double* r = A + j * n;
        double s = 0.0;
        for (std::int64_t k = 0; k < len; ++k) s += r[k] * x[k];
        g[j] = s;
    }
}

// One Householder step on row i of the symmetric block 0 .. i-1; e[i] receives
// the off-diagonal element.
void householder_step(double* A, std::int64_t n, std::int64_t i, double* e) {
    const std::int64_t l = i - 1;
    const std::int64_t len = l + 1;
    double* ri = A + i * n;
    double scale = 0.0;
    for (std::int64_t k = 0; k <= l; ++k) scale += std::fabs(ri[k]);
    if (scale == 0.0) {
        e[i] = ri[l];
        return;
    }
    double h = 0.0;
    for (std::int64_t k = 0; k <= l; ++k) {
        ri[k] /= scale;
        h += ri[k] * ri[k];
    }
    const double f = ri[l];
    const double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
    e[i] = scale * g;
    h -= f * g;
    ri[l] = f - g;

    // e[j] = (row j . row i) / h; the sum of e[j] * row_i[j] in j order.
    row_dots(A, n, ri, len, len, e);
    double sum_f = 0.0;
    for (std::int64_t j = 0; j <= l; ++j) {
        e[j] = e[j] / h;
        sum_f += e[j] * ri[j];
    }
    const double hh = sum_f / (h + h);
    for (std::int64_t j = 0; j <= l; ++j) e[j] = e[j] - hh * ri[j];

    // A[r][c] -= row_i[r] * e[c] + e[r] * row_i[c] over the whole block: the
    // same value the lower triangle receives, mirrored.
    for (std::int64_t r = 0; r <= l; ++r) {
        double* rr = A + r * n;
        const double fr = ri[r];
        const double gr = e[r];
        const v2d f2 = {fr, fr};
        const v2d g2 = {gr, gr};
        std::int64_t c = 0;
        for (; c + 2 <= len; c += 2)
            store2(rr + c, load2(rr + c) - (f2 * load2(e + c) + g2 * load2(ri + c)));
        for (; c < len; ++c) rr[c] -= (fr * e[c] + gr * ri[c]);
    }
}

}  // namespace

std::vector<double> symmetric_eigenvalues(double* A, std::int64_t n) {
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);

    // Only the lower triangle is input; mirror it so the block is symmetric.
    for (std::int64_t r = 0; r < n; ++r)
        for (std::int64_t c = r + 1; c < n; ++c) A[r * n + c] = A[c * n + r];

    for (std::int64_t i = n - 1; i >= 1; --i) householder_step(A, n, i, e.data());
    for (std::int64_t i = 0; i < n; ++i) d[i] = A[i * n + i];
    for (std::int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    if (n > 0) e[n - 1] = 0.0;

    for (std::int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            std::int64_t m = l;
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (iterations == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            ++iterations;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            for (std::int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c *= s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s *= c;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    return d;
}

}  // namespace nimbrel
