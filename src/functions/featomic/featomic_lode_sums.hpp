#pragma once
// LODE's coefficient sums over the reciprocal vectors, sum over k of
// T[k] F[k], as a small matrix product: each output keeps its own
// accumulator, added to in increasing k, and many outputs run side by side.
// Lanes of one vector are independent outputs, each doing the scalar
// multiply and add (the build contracts nothing), so the bits are those of
// one serial sum per output on every path.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/simd.hpp"

namespace nimbrel {

inline constexpr std::size_t kLodePanelWidth = 8;
inline constexpr std::size_t kLodeBlockRows = 4;

// Columns of one channel l, (2l + 1) R of them in the order (m, n), cut into
// panels of at most kLodePanelWidth lanes; a short last panel is padded with
// zero columns up to a whole vector.
struct LodePanel {
    std::int32_t l;
    std::size_t first;                      // offset of the panel's first output in a species block
    std::size_t valid;                      // outputs the panel stores
    std::size_t width;                      // lanes computed: 4 or 8
    std::size_t data;                       // columns of the table before it; its values start at data * nk
    std::size_t lm[kLodePanelWidth];        // harmonic of each stored column
    std::size_t integral[kLodePanelWidth];  // its entry l R + n of v_k
};

// The panels of channels 0 ... max_l, in the order of the outputs.
std::vector<LodePanel> lode_panels(std::int32_t max_l, std::size_t radial);

// One group of at most kLodeBlockRows rows against the table. The table of
// a panel holds nk rows of the panel's width; the factors hold
// kLodeBlockRows rows of nk values for even l, then as many for odd l.
struct LodeBlock {
    const double* table;
    const double* factors;
    std::size_t nk;
    std::size_t rows;
};

// sums[r * kLodePanelWidth + w] = sum over k, from 0 in increasing k, of
// table[(panel.data + k * panel.width) + w] * factor_r[k], for the block's
// rows r and the panel's lanes w (padding lanes included), on vectors of the
// given width; both widths give the same bits.
void lode_panel_sums(const LodeBlock& block, const LodePanel& panel, double* sums, simd::VectorWidth lanes);

// The two paths lode_panel_sums chooses from: the AVX2 one may run only where
// simd::widest_vectors() is four lanes; the portable one (SSE2 on x86-64)
// runs everywhere. Off x86 the AVX2 path is the portable one.
void lode_panel_sums_avx2(const LodeBlock& block, const LodePanel& panel, double* sums);
void lode_panel_sums_portable(const LodeBlock& block, const LodePanel& panel, double* sums);

}  // namespace nimbrel
