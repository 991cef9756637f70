/*
 * Lays out LODE's coefficient outputs as panels of table columns and computes each panel's sums
 * over k for a block of rows. lode_panels is run once per max_l and radial count. It fixes where
 * each panel's columns start in the table (data) and which harmonic and integral feed each lane.
 * lode_panel_sums then finds the panel's table and the block's factor rows, and runs a
 * register-blocked kernel on two- or four-lane vectors. Both widths do the same per-lane additions
 * in the same order.
 */
#include "functions/featomic/featomic_lode_sums.hpp"

#include <algorithm>

#include "core/simd.hpp"

namespace nimbrel {

// Channel l owns (2l + 1) R outputs starting at l^2 R, the total size of the channels before it.
// With R = 3 and l = 1, base is 3 and count is 9: one panel at 0 with 8 lanes, and one at 8 with a
// single valid lane computed at width 4.
std::vector<LodePanel> lode_panels(std::int32_t max_l, std::size_t radial) {
    std::vector<LodePanel> panels;
    std::size_t data = 0;
    for (std::int32_t l = 0; l <= max_l; ++l) {
        const std::size_t base = static_cast<std::size_t>(l) * l * radial;
        const std::size_t count = (2 * static_cast<std::size_t>(l) + 1) * radial;
        for (std::size_t at = 0; at < count; at += kLodePanelWidth) {
            const std::size_t valid = std::min(kLodePanelWidth, count - at);
            // A panel of at most four outputs is computed on four lanes, so it takes four table
            // columns instead of eight; data advances by this computed width, not by valid.
            const std::size_t width = valid <= 4 ? 4 : kLodePanelWidth;
            // The trailing {} zero the lm and integral arrays, so padding lanes w >= valid hold 0.
            LodePanel panel{l, base + at, valid, width, data, {}, {}};
            for (std::size_t w = 0; w < valid; ++w) {
                // Column at + w of channel l has m index (at + w) / R and radial index (at + w) %
                // R: lm adds l^2 to the first, integral adds l R to the second.
                panel.lm[w] = static_cast<std::size_t>(l) * l + (at + w) / radial;
                panel.integral[w] = static_cast<std::size_t>(l) * radial + (at + w) % radial;
            }
            panels.push_back(panel);
            data += width;
        }
    }
    return panels;
}

namespace {

// sums[r * kLodePanelWidth + w] = sum over k of t[k * width + w] * f_r[k],
// from 0 in increasing k, for the Vecs vectors of V that make up the width.
template <class V, std::size_t Rows, std::size_t Vecs>
__attribute__((always_inline)) inline void lode_panel_kernel(const double* t, const double* f,
                                                             std::size_t nk, double* sums) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    // Fully unrolled, so that the accumulators stay in registers.
    V acc[Rows][Vecs];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (std::size_t v = 0; v < Vecs; ++v) acc[r][v] = V{};
    // Each k loads one table row of Vecs * lanes values and adds it, times each row's factor
    // broadcast to every lane, into that row's accumulators.
    for (std::size_t k = 0; k < nk; ++k) {
        V column[Vecs];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < Vecs; ++v)
            __builtin_memcpy(&column[v], t + (k * Vecs + v) * lanes, sizeof(V));
#pragma GCC unroll 4
        for (std::size_t r = 0; r < Rows; ++r) {
            V fx;
            for (std::size_t i = 0; i < lanes; ++i) fx[i] = f[r * nk + k];
#pragma GCC unroll 4
            for (std::size_t v = 0; v < Vecs; ++v) acc[r][v] = acc[r][v] + column[v] * fx;
        }
    }
    for (std::size_t r = 0; r < Rows; ++r)
        for (std::size_t v = 0; v < Vecs; ++v)
            __builtin_memcpy(sums + r * kLodePanelWidth + lanes * v, &acc[r][v], sizeof(V));
}

// Rows 0 ... rows - 1 of a panel of `Width` lanes, at most Group rows at a
// time (as many accumulators as the registers hold).
template <class V, std::size_t Group, std::size_t Width>
__attribute__((always_inline)) inline void lode_panel_rows(const double* t, const double* f, std::size_t nk,
                                                           std::size_t rows, double* sums) {
    constexpr std::size_t vecs = Width / (sizeof(V) / sizeof(double));
    // Rows are taken Group at a time, and a final group of fewer rows gets a kernel of exactly
    // that many. The (Group < n ? 1 : n) arguments only stop instantiations with more rows than
    // Group, whose cases cannot be reached.
    for (std::size_t r = 0; r < rows; r += Group) {
        const double* fr = f + r * nk;
        double* out = sums + r * kLodePanelWidth;
        switch (std::min(Group, rows - r)) {
            case 1: lode_panel_kernel<V, 1, vecs>(t, fr, nk, out); break;
            case 2: lode_panel_kernel<V, (Group < 2 ? 1 : 2), vecs>(t, fr, nk, out); break;
            case 3: lode_panel_kernel<V, (Group < 3 ? 1 : 3), vecs>(t, fr, nk, out); break;
            default: lode_panel_kernel<V, Group, vecs>(t, fr, nk, out); break;
        }
    }
}

template <class V, std::size_t Group>
__attribute__((always_inline)) inline void lode_panel_body(const LodeBlock& b, const LodePanel& panel,
                                                           double* sums) {
    // The panel's table starts after data columns of nk rows each; odd channels read the second
    // set of kLodeBlockRows factor rows.
    const double* t = b.table + panel.data * b.nk;
    const double* f = b.factors + (panel.l % 2 ? kLodeBlockRows * b.nk : 0);
    if (panel.width == 4)
        lode_panel_rows<V, Group, 4>(t, f, b.nk, b.rows, sums);
    else
        lode_panel_rows<V, Group, kLodePanelWidth>(t, f, b.nk, b.rows, sums);
}

}  // namespace

// Half the lanes and half the rows: SSE2 has 16 registers of two doubles.
void lode_panel_sums_portable(const LodeBlock& b, const LodePanel& panel, double* sums) {
    lode_panel_body<simd::v2d, 2>(b, panel, sums);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void lode_panel_sums_avx2(const LodeBlock& b, const LodePanel& panel,
                                                          double* sums) {
    // Four rows of four-lane vectors: width 8 then uses 4 x 2 accumulators, as the portable path
    // uses 2 x 4.
    lode_panel_body<simd::v4d, 4>(b, panel, sums);
}

#else
void lode_panel_sums_avx2(const LodeBlock& b, const LodePanel& panel, double* sums) {
    lode_panel_sums_portable(b, panel, sums);
}
#endif

void lode_panel_sums(const LodeBlock& b, const LodePanel& panel, double* sums, simd::VectorWidth lanes) {
    if (lanes == simd::VectorWidth::four)
        lode_panel_sums_avx2(b, panel, sums);
    else
        lode_panel_sums_portable(b, panel, sums);
}

}  // namespace nimbrel
