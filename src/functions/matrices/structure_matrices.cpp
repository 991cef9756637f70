#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "functions/matrices/matrix_kernels.hpp"

namespace nimbrel {

namespace {

inline void stop_if_cancelled(CancelLatch* latch) {
    if (latch && latch->poll()) throw CancelledError();
}

}  // namespace

StructureMatrix coulomb_matrix(const StructureBatch& b, std::int64_t s, double exponent, MatrixPart part,
                               CancelLatch* latch) {
    const std::int64_t n = structure_size(b, s);
    const std::int32_t* z = b.numbers + b.offsets[s];
    const double* r = b.positions + 3 * b.offsets[s];
    StructureMatrix m(static_cast<std::size_t>(checked_mul(n, n)), 0.0);
    if (part == MatrixPart::Lower) {
        // Each row takes its pairs with the atoms before it, so every store is
        // contiguous; a pair's terms are formed as below, lower index first.
        for (std::int64_t i = 0; i < n; ++i) {
            stop_if_cancelled(latch);
            const double zi = static_cast<double>(z[i]);
            for (std::int64_t j = 0; j < i; ++j) {
                const double dx = r[3 * j] - r[3 * i];
                const double dy = r[3 * j + 1] - r[3 * i + 1];
                const double dz = r[3 * j + 2] - r[3 * i + 2];
                m[i * n + j] = zi * static_cast<double>(z[j]) / std::sqrt(dz * dz + (dx * dx + dy * dy));
            }
            m[i * n + i] = std::pow(zi, exponent) * 0.5;
        }
        return m;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        stop_if_cancelled(latch);
        const double zi = static_cast<double>(z[i]);
        m[i * n + i] = std::pow(zi, exponent) * 0.5;
        for (std::int64_t j = i + 1; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            // Coincident atoms give +inf on purpose: the descriptor has no
            // meaningful finite value for them.
            const double v = static_cast<double>(z[j]) * zi / std::sqrt(dz * dz + (dx * dx + dy * dy));
            m[i * n + j] = v;
            m[j * n + i] = v;
        }
    }
    return m;
}

StructureMatrix sine_matrix(const StructureBatch& b, std::int64_t s, double exponent, MatrixPart part,
                            CancelLatch* latch) {
    const CellFrame cf = cell_frame(b.cells + 9 * s);
    const std::int64_t n = structure_size(b, s);
    const std::int32_t* z = b.numbers + b.offsets[s];
    const double* r = b.positions + 3 * b.offsets[s];
    StructureMatrix m(static_cast<std::size_t>(checked_mul(n, n)), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        stop_if_cancelled(latch);
        const double zi = static_cast<double>(z[i]);
        // The diagonal's pair term is replaced below, so Lower stops short of it.
        const std::int64_t end = part == MatrixPart::Lower ? i : n;
        for (std::int64_t j = 0; j < end; ++j) {
            const double d[3] = {r[3 * i] - r[3 * j], r[3 * i + 1] - r[3 * j + 1],
                                 r[3 * i + 2] - r[3 * j + 2]};
            double s2[3];
            for (int k = 0; k < 3; ++k) {
                const double f = (d[0] * cf.inv[0][k] + d[1] * cf.inv[1][k]) + d[2] * cf.inv[2][k];
                const double sn = std::sin(kPi * f);
                s2[k] = sn * sn;
            }
            double v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = (s2[0] * cf.a[0][c] + s2[1] * cf.a[1][c]) + s2[2] * cf.a[2][c];
            const double len = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
            // Images of one another (the same atom included) have no defined
            // pair term; they count as no interaction.
            m[i * n + j] = len > 1e-14 ? zi * static_cast<double>(z[j]) / len : 0.0;
        }
        m[i * n + i] = std::pow(zi, exponent) * 0.5;
    }
    return m;
}

}  // namespace nimbrel
