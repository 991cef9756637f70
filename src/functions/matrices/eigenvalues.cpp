// Householder tridiagonalisation without accumulated transformations, then QL
// with implicit shifts. The loop and accumulation orders are fixed: callers
// compare eigenspectra to the last bit.
//
// Layout: the reduction reads row j of the lower triangle up to the diagonal
// and then column j below it. Keeping the working block fully symmetric turns
// that column into the rest of row j, and row j into column j, so the sums of
// neighbouring j can share vector lanes while every load stays contiguous.
// The symmetric copy costs nothing in exactness: the rank-two update of
// element (r, c) is a*b + c*d over the same two products whichever triangle
// it is written to, and IEEE products and sums commute.
#include <array>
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

// Rows are held as v2d pairs {x, x} of one value, so the loops below read a
// row's factor with one load.
inline v2d splat(double x) { return v2d{x, x}; }

// dots[j] = sum over k = 0 .. len-1, in k order from 0.0, of A[j][k] * x[k].
// The block is symmetric to the bit, so A[j][k] is read as A[k][j]: for each
// k the terms of neighbouring j sit side by side in row k, and the lanes of a
// vector carry the independent sums of neighbouring j.
void reflector_dots(const double* A, std::int64_t n, const v2d* x2, std::int64_t len, double* dots) {
    std::int64_t j = 0;
    for (; j + 8 <= len; j += 8) {
        v2d s0 = splat(0.0), s1 = s0, s2 = s0, s3 = s0;
        const double* col = A + j;
        for (std::int64_t k = 0; k < len; ++k, col += n) {
            const v2d xk = x2[k];
            s0 = s0 + load2(col) * xk;
            s1 = s1 + load2(col + 2) * xk;
            s2 = s2 + load2(col + 4) * xk;
            s3 = s3 + load2(col + 6) * xk;
        }
        store2(dots + j, s0);
        store2(dots + j + 2, s1);
        store2(dots + j + 4, s2);
        store2(dots + j + 6, s3);
    }
    for (; j + 2 <= len; j += 2) {
        v2d s0 = splat(0.0);
        const double* col = A + j;
        for (std::int64_t k = 0; k < len; ++k, col += n) s0 = s0 + load2(col) * x2[k];
        store2(dots + j, s0);
    }
    for (; j < len; ++j) {
        double s = 0.0;
        const double* col = A + j;
        for (std::int64_t k = 0; k < len; ++k, col += n) s += *col * x2[k][0];
        dots[j] = s;
    }
}

// The rank-two update A[k][c] -= u[k] e[c] + e[k] u[c] of rows 0 .. len-1,
// columns 0 .. len-1, with u the reflector row. When x2 is given, the dots of
// the next reflector are summed from the updated values on the way, in the
// order reflector_dots uses, saving a second pass over the block. Element
// (k, c) and its mirror get the same two products, summed in swapped order,
// so the block stays symmetric to the bit.
void update_block(double* A, std::int64_t n, const double* u, const double* e, const v2d* u2, const v2d* e2,
                  std::int64_t len, const v2d* x2, double* dots) {
    // Six columns at a time: the column factors, the sums and the row factors
    // then all stay in registers.
    std::int64_t c = 0;
    for (; c + 6 <= len; c += 6) {
        const v2d ec0 = load2(e + c), ec1 = load2(e + c + 2), ec2 = load2(e + c + 4);
        const v2d uc0 = load2(u + c), uc1 = load2(u + c + 2), uc2 = load2(u + c + 4);
        double* row = A + c;
        if (x2) {
            v2d s0 = splat(0.0), s1 = s0, s2 = s0;
            for (std::int64_t k = 0; k < len; ++k, row += n) {
                const v2d uk = u2[k], ek = e2[k], xk = x2[k];
                const v2d a0 = load2(row) - (uk * ec0 + ek * uc0);
                const v2d a1 = load2(row + 2) - (uk * ec1 + ek * uc1);
                const v2d a2 = load2(row + 4) - (uk * ec2 + ek * uc2);
                store2(row, a0);
                store2(row + 2, a1);
                store2(row + 4, a2);
                s0 = s0 + a0 * xk;
                s1 = s1 + a1 * xk;
                s2 = s2 + a2 * xk;
            }
            store2(dots + c, s0);
            store2(dots + c + 2, s1);
            store2(dots + c + 4, s2);
        } else {
            for (std::int64_t k = 0; k < len; ++k, row += n) {
                const v2d uk = u2[k], ek = e2[k];
                store2(row, load2(row) - (uk * ec0 + ek * uc0));
                store2(row + 2, load2(row + 2) - (uk * ec1 + ek * uc1));
                store2(row + 4, load2(row + 4) - (uk * ec2 + ek * uc2));
            }
        }
    }
    for (; c + 2 <= len; c += 2) {
        const v2d ec = load2(e + c), uc = load2(u + c);
        double* row = A + c;
        v2d s0 = splat(0.0);
        for (std::int64_t k = 0; k < len; ++k, row += n) {
            const v2d a = load2(row) - (u2[k] * ec + e2[k] * uc);
            store2(row, a);
            if (x2) s0 = s0 + a * x2[k];
        }
        if (x2) store2(dots + c, s0);
    }
    for (; c < len; ++c) {
        double* row = A + c;
        double s = 0.0;
        for (std::int64_t k = 0; k < len; ++k, row += n) {
            *row -= (u[k] * e[c] + e[k] * u[c]);
            if (x2) s += *row * x2[k][0];
        }
        if (x2) dots[c] = s;
    }
}

// Scales row i over its block 0 .. i-1 into the reflector and sets e[i].
// False when the row is zero: then nothing of the block changes.
bool begin_reflector(double* A, std::int64_t n, std::int64_t i, double* e, double& h_out) {
    const std::int64_t l = i - 1;
    double* ri = A + i * n;
    double scale = 0.0;
    for (std::int64_t k = 0; k <= l; ++k) scale += std::fabs(ri[k]);
    if (scale == 0.0) {
        e[i] = ri[l];
        return false;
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
    h_out = h;
    return true;
}

// The work arrays of one reduction: the dots and the pair forms of the rows
// the update and the dots read.
struct ReductionScratch {
    std::vector<double> dots;
    std::vector<v2d> u2, e2, x2;
    explicit ReductionScratch(std::int64_t n)
        : dots(static_cast<std::size_t>(n)),
          u2(static_cast<std::size_t>(n)),
          e2(static_cast<std::size_t>(n)),
          x2(static_cast<std::size_t>(n)) {}
};

// The tridiagonal matrix of A: diagonal d, off-diagonal e[0 .. n-2], e[n-1] = 0.
void tridiagonalize(double* A, std::int64_t n, double* d, double* e, CancelLatch* latch) {
    // Only the lower triangle is input; mirror it so the block is symmetric.
    for (std::int64_t r = 0; r < n; ++r)
        for (std::int64_t c = r + 1; c < n; ++c) A[r * n + c] = A[c * n + r];
    ReductionScratch w(n);
    double* dots = w.dots.data();

    // Row i of step i is row l of the block of step i + 1. Once the update has
    // reached that row it is final, so the next reflector is formed from it
    // before the rest of the block is updated, and its dots ride along.
    bool have_dots = false;
    double h = 0.0;
    for (std::int64_t i = n - 1; i >= 1; --i) {
        if (latch && latch->poll()) throw CancelledError();
        const std::int64_t l = i - 1;
        const std::int64_t len = i;
        double* ri = A + i * n;
        if (!have_dots) {
            if (!begin_reflector(A, n, i, e, h)) continue;
            for (std::int64_t k = 0; k < len; ++k) w.x2[k] = splat(ri[k]);
            reflector_dots(A, n, w.x2.data(), len, dots);
        }
        have_dots = false;
        // e[j] = (row j . row i) / h; the sum of e[j] * row_i[j] in j order.
        double sum_f = 0.0;
        for (std::int64_t j = 0; j <= l; ++j) {
            e[j] = dots[j] / h;
            sum_f += e[j] * ri[j];
        }
        const double hh = sum_f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
            e[j] = e[j] - hh * ri[j];
            w.u2[j] = splat(ri[j]);
            w.e2[j] = splat(e[j]);
        }

        // Row l in full; its mirror, column l above it, is never read again.
        double* rl = A + l * n;
        for (std::int64_t c = 0; c <= l; ++c) rl[c] -= (ri[l] * e[c] + e[l] * ri[c]);
        if (l == 0) break;
        // begin_reflector overwrites e[l], which no element left needs.
        double h_next = 0.0;
        if (begin_reflector(A, n, l, e, h_next)) {
            for (std::int64_t k = 0; k < l; ++k) w.x2[k] = splat(rl[k]);
            update_block(A, n, ri, e, w.u2.data(), w.e2.data(), l, w.x2.data(), dots);
            h = h_next;
            have_dots = true;
        } else {
            update_block(A, n, ri, e, w.u2.data(), w.e2.data(), l, nullptr, nullptr);
        }
    }
    for (std::int64_t i = 0; i < n; ++i) d[i] = A[i * n + i];
    for (std::int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    if (n > 0) e[n - 1] = 0.0;
}

// The QL iterations of one tridiagonal matrix, one rotation at a time. Each
// rotation waits on the previous one (two divisions and a hypot), so a lone
// chain leaves the processor mostly idle; stepping two independent chains in
// turn lets their rotations overlap without touching the order of either.
struct QlChain {
    double* d;
    double* e;
    std::int64_t n;
    std::int64_t l = 0;
    std::int64_t m = 0;
    std::int64_t i = -1;  // the next rotation; below l once the sweep is done
    int iterations = 0;
    bool failed = false;
    double s = 1.0, c = 1.0, p = 0.0, g = 0.0;

    QlChain(double* d_, double* e_, std::int64_t n_) : d(d_), e(e_), n(n_) {}

    // Moves past every converged eigenvalue and sets up the next sweep;
    // false once all have converged or one ran out of iterations.
    bool begin_sweep() {
        for (; l < n; ++l, iterations = 0) {
            m = l;
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) continue;
            if (iterations == 100) {
                failed = true;
                return false;
            }
            ++iterations;
            g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            const double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            s = 1.0;
            c = 1.0;
            p = 0.0;
            i = m - 1;
            return true;
        }
        return false;
    }

    void rotate() {
        const double f = s * e[i];
        const double b = c * e[i];
        double r;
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
        --i;
    }

    void end_sweep() {
        d[l] -= p;
        e[l] = g;
        e[m] = 0.0;
    }

    bool sweep_done() const { return i < l; }

    // Runs the chain to its end on its own, reading the latch, if any,
    // before every sweep.
    void finish(bool active, CancelLatch* latch = nullptr) {
        while (active) {
            if (latch && latch->poll()) throw CancelledError();
            while (!sweep_done()) rotate();
            end_sweep();
            active = begin_sweep();
        }
    }
};

}  // namespace

void fail_to_converge() { throw std::runtime_error("symmetric eigensolver failed to converge"); }

std::vector<double> symmetric_eigenvalues(double* A, std::int64_t n, CancelLatch* latch) {
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    tridiagonalize(A, n, d.data(), e.data(), latch);
    QlChain q(d.data(), e.data(), n);
    q.finish(q.begin_sweep(), latch);
    if (q.failed) fail_to_converge();
    return d;
}

std::array<bool, 2> symmetric_eigenvalues_pair(double* A0, std::int64_t n0, double* A1, std::int64_t n1,
                                               std::vector<double>& d0, std::vector<double>& d1) {
    d0.assign(static_cast<std::size_t>(n0), 0.0);
    d1.assign(static_cast<std::size_t>(n1), 0.0);
    std::vector<double> e0(static_cast<std::size_t>(n0), 0.0);
    std::vector<double> e1(static_cast<std::size_t>(n1), 0.0);
    tridiagonalize(A0, n0, d0.data(), e0.data(), nullptr);
    tridiagonalize(A1, n1, d1.data(), e1.data(), nullptr);
    QlChain q0(d0.data(), e0.data(), n0);
    QlChain q1(d1.data(), e1.data(), n1);
    bool a0 = q0.begin_sweep();
    bool a1 = q1.begin_sweep();
    while (a0 && a1) {
        q0.rotate();
        q1.rotate();
        if (q0.sweep_done()) {
            q0.end_sweep();
            a0 = q0.begin_sweep();
        }
        if (q1.sweep_done()) {
            q1.end_sweep();
            a1 = q1.begin_sweep();
        }
    }
    q0.finish(a0);
    q1.finish(a1);
    return {!q0.failed, !q1.failed};
}

}  // namespace nimbrel
