#pragma once
// The pieces of the MBTR kernel that fix its rounding: the Gaussian binning,
// the term weights and the block numbering.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/checked.hpp"
#include "core/compute_control.hpp"
#include "core/constants.hpp"
#include "functions/mbtr/mbtr.hpp"

namespace nimbrel {

// erf is exactly +-1 in double precision from |x| = 6 on (the tail is below a
// quarter of an ulp of one), so the library call can be skipped there without
// changing a bit. NaN takes the library path.
inline double mbtr_erf(double x) {
    if (x >= 6.0) return 1.0;
    if (x <= -6.0) return -1.0;
    return std::erf(x);
}

// The grid cell bounds of one call, formed once in the binning's operation
// order. Where a cell's lower bound equals the previous cell's upper bound to
// the bit, the two error functions are the same and are evaluated once.
struct MbtrGrid {
    std::int32_t n = 0;
    double dx = 0.0;
    double width = 0.0;         // sigma sqrt(2)
    double unnormalized = 0.0;  // sigma sqrt(2 pi)
    bool normalize = true;
    double skip_below = 0.0;
    double skip_above = 0.0;
    std::vector<double> lo, hi;
    std::vector<unsigned char> lo_is_previous_hi;
};

// A grid of millions of points makes a single term take a good part of a
// second: the binning reads the call's latch between stretches of this many
// points (never on a grid shorter than one stretch).
inline constexpr std::int32_t kMbtrBinStretch = 1 << 16;

// A latch, when given, is read between stretches of kMbtrBinStretch points:
// a grid of millions of points takes a good part of a second to lay out.
inline MbtrGrid make_mbtr_grid(const MbtrParameters& p, CancelLatch* latch = nullptr) {
    MbtrGrid g;
    g.n = p.grid_n;
    g.dx = (p.grid_max - p.grid_min) / static_cast<double>(p.grid_n - 1);
    g.width = p.grid_sigma * kSqrt2;
    g.unnormalized = p.grid_sigma * kSqrtTwoPi;
    g.normalize = p.normalize_gaussians;
    g.skip_below = p.grid_sigma * -8.0 + p.grid_min;
    g.skip_above = p.grid_sigma * 8.0 + p.grid_max;
    const std::size_t n = static_cast<std::size_t>(p.grid_n);
    // Reserved, not sized: the pages are first touched stretch by stretch.
    g.lo.reserve(n);
    g.hi.reserve(n);
    g.lo_is_previous_hi.reserve(n);
    const double start = g.dx * -0.5 + p.grid_min;
    for (std::size_t first = 0; first < n;) {
        if (first > 0 && latch && latch->poll()) throw CancelledError();
        const std::size_t last = n - first > kMbtrBinStretch ? first + kMbtrBinStretch : n;
        for (std::size_t k = first; k < last; ++k) {
            const double lo = static_cast<double>(k) * g.dx + start;
            const double hi = g.dx + lo;
            g.lo.push_back(lo);
            g.hi.push_back(hi);
            g.lo_is_previous_hi.push_back(k > 0 && lo == g.hi[k - 1]);
        }
        first = last;
    }
    return g;
}

// Adds the Gaussian of value v and weight w to the grid_n values of a block:
// each point receives the mass that falls in its cell, divided by the cell
// width. A zero weight is skipped; a NaN weight is binned.
inline void mbtr_bin(double* block, const MbtrGrid& g, double v, double w, CancelLatch& latch) {
    if (w == 0.0) return;
    if (v < g.skip_below || v > g.skip_above) return;
    double previous_hi = 0.0;
    for (std::int32_t first = 0; first < g.n;) {
        if (first > 0 && latch.poll()) throw CancelledError();
        const std::int32_t last = g.n - first > kMbtrBinStretch ? first + kMbtrBinStretch : g.n;
        for (std::int32_t k = first; k < last; ++k) {
            const double e_lo = g.lo_is_previous_hi[k] ? previous_hi : mbtr_erf((g.lo[k] - v) / g.width);
            const double e_hi = mbtr_erf((g.hi[k] - v) / g.width);
            previous_hi = e_hi;
            const double c = (e_hi - e_lo) * 0.5 / g.dx;
            if (g.normalize)
                block[k] += c * w;
            else
                block[k] += g.unnormalized * c * w;
        }
        first = last;
    }
}

// The smooth cutoff polynomial; 1 at 0 and 0 at 1 for a positive sharpness.
inline double mbtr_smooth(double y, double s) {
    return 1.0 + s * std::pow(y, s + 1.0) - (s + 1.0) * std::pow(y, s);
}

inline double mbtr_two_body_weight(const MbtrParameters& p, double d) {
    switch (p.weighting) {
        case kMbtrExponential: {
            const double w = std::exp(-p.scale * d);
            return w < p.threshold ? 0.0 : w;
        }
        case kMbtrInverseSquare: return d <= p.r_cut ? 1.0 / std::fmax(1e-30, d * d) : 0.0;
        case kMbtrSmoothCutoff:
            if (!(d <= p.r_cut && p.r_cut >= 0.0)) return 0.0;
            return mbtr_smooth(std::fmin(d / p.r_cut, 1.0), p.sharpness) * mbtr_smooth(0.0, p.sharpness);
        default: return 1.0;
    }
}

// d_ab is the distance between the two neighbours.
inline double mbtr_three_body_weight(const MbtrParameters& p, double d_a, double d_b, double d_ab) {
    switch (p.weighting) {
        case kMbtrExponential: {
            const double w = std::exp(-p.scale * (d_a + d_b + d_ab));
            return w < p.threshold ? 0.0 : w;
        }
        case kMbtrInverseSquare: return d_a <= p.r_cut ? 1.0 / std::fmax(1e-30, d_a * d_a) : 0.0;
        case kMbtrSmoothCutoff:
            if (!(d_a <= p.r_cut && d_b <= p.r_cut)) return 0.0;
            return mbtr_smooth(std::fmin(d_a / p.r_cut, 1.0), p.sharpness) *
                   mbtr_smooth(std::fmin(d_b / p.r_cut, 1.0), p.sharpness);
        default: return 1.0;
    }
}

// Block of the unordered index pair {p, q}, p <= q, among m indices.
inline std::int64_t mbtr_pair_block(std::int64_t p, std::int64_t q, std::int64_t m) {
    return checked_add(checked_sub(checked_mul(p, m), checked_mul(p, p + 1) / 2), q);
}

inline double mbtr_clamp_cosine(double c) { return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c); }

}  // namespace nimbrel
