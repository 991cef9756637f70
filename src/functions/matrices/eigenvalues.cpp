// Householder tridiagonalisation without accumulated transformations, then QL
// with implicit shifts. The loop and accumulation orders are fixed: callers
// compare eigenspectra to the last bit.
#include <cmath>
#include <stdexcept>

#include "functions/matrices/matrix_kernels.hpp"

namespace nimbrel {

std::vector<double> symmetric_eigenvalues(double* A, std::int64_t n) {
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    auto at = [A, n](std::int64_t i, std::int64_t j) -> double& { return A[i * n + j]; };

    for (std::int64_t i = n - 1; i >= 1; --i) {
        const std::int64_t l = i - 1;
        double scale = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) scale += std::fabs(at(i, k));
        if (scale == 0.0) {
            e[i] = at(i, l);
            continue;
        }
        double h = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) {
            at(i, k) /= scale;
            h += at(i, k) * at(i, k);
        }
        double f = at(i, l);
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        at(i, l) = f - g;
        double sum_f = 0.0;
        for (std::int64_t j = 0; j <= l; ++j) {
            g = 0.0;
            for (std::int64_t k = 0; k <= j; ++k) g += at(j, k) * at(i, k);
            for (std::int64_t k = j + 1; k <= l; ++k) g += at(k, j) * at(i, k);
            e[j] = g / h;
            sum_f += e[j] * at(i, j);
        }
        const double hh = sum_f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
            f = at(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (std::int64_t k = 0; k <= j; ++k) at(j, k) -= (f * e[k] + g * at(i, k));
        }
    }
    for (std::int64_t i = 0; i < n; ++i) d[i] = at(i, i);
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
