/*
 * Checks that lode_panels splits the outputs of every channel into padded panels, and that each
 * panel-sum path reproduces a plain serial loop bit for bit. The layout test walks the panels and
 * keeps two running counters, one for real outputs and one for stored lanes. The sum test builds a
 * two-panel table and random factor rows, then compares every lane with serial_sum. It runs the
 * portable path, the vector path when the machine reports four-wide vectors, and the dispatching
 * entry point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "functions/featomic/featomic_lode_sums.hpp"

namespace {

using namespace nimbrel;

// Every output of every channel belongs to exactly one panel, in output
// order, and each stored column names its own harmonic and integral.
TEST(LodePanels, CoverEveryOutputOnceInOrder) {
    // Channel l spans (l+1)^2 - l^2 = 2l + 1 harmonics with radial outputs each, covering outputs
    // l*l*radial up to (l+1)*(l+1)*radial.
    for (std::int32_t max_l : {0, 1, 3, 6})
        for (std::size_t radial : {1, 2, 3, 7, 9}) {
            const std::vector<LodePanel> panels = lode_panels(max_l, radial);
            // next counts real outputs and data counts stored lanes including padding, so each
            // panel must begin where the previous one ended in both counts.
            std::size_t next = 0, data = 0;
            for (const LodePanel& p : panels) {
                ASSERT_EQ(p.first, next);
                ASSERT_EQ(p.data, data);
                ASSERT_TRUE(p.width == 4 || p.width == kLodePanelWidth);
                ASSERT_GE(p.width, p.valid);
                // At most three padded lanes are allowed per panel, so a four-lane vector made
                // only of padding fails here.
                ASSERT_LT(p.width - p.valid, 4u) << "a whole vector of padding";
                const std::size_t l = static_cast<std::size_t>(p.l);
                for (std::size_t w = 0; w < p.valid; ++w) {
                    const std::size_t out = p.first + w;  // (l^2 + l + m) R + n
                    // out / radial / (l+1)^2 is zero only when out < (l+1)^2 * radial. Example:
                    // radial 3 and l 1 give outputs 3 to 11, and output 7 has lm 7 / 3 = 2 and
                    // integral 1*3 + 7 % 3 = 4.
                    ASSERT_EQ(out / radial / ((l + 1) * (l + 1)), 0u) << "past its channel";
                    ASSERT_GE(out, l * l * radial) << "before its channel";
                    EXPECT_EQ(p.lm[w], out / radial);
                    EXPECT_EQ(p.integral[w], l * radial + out % radial);
                }
                next += p.valid;
                data += p.width;
            }
            const std::size_t channels = static_cast<std::size_t>(max_l) + 1;
            // The valid counts must add up to every output; for max_l 3 and radial 7 that is 16 *
            // 7 = 112.
            EXPECT_EQ(next, channels * channels * radial);
        }
}

// One serial sum per output, as the scalar loop writes it.
double serial_sum(const double* t, std::size_t width, std::size_t w, const double* f, std::size_t nk) {
    // Adds in increasing k with no other grouping, which fixes one rounding order. The table is
    // k-major with width lanes per k, and nk 0 gives +0.0.
    double sum = 0.0;
    for (std::size_t k = 0; k < nk; ++k) sum += t[k * width + w] * f[k];
    return sum;
}

bool same_bits(double a, double b) {
    // Any two NaNs match whatever their payload; everything else compares by bytes, so 0.0 and
    // -0.0 differ.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Values whose products and sums round, cancel, overflow, go subnormal or
// carry a signed zero: any path that reassociated, contracted or mixed up
// lanes would change some bit.
double awkward(std::mt19937_64& rng) {
    static const double specials[] = {
        0.0, -0.0, 1e308, -1e308, 4.9e-324, -2.2e-308, std::numeric_limits<double>::infinity(), 1.0 / 3.0};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Half the picks take one of the eight specials; the rest take a uniform value in (-1, 1)
    // scaled by 2 to a power from -20 to 19.
    const auto pick = rng() % 16;
    if (pick < 8) return specials[pick];
    return u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
}

TEST(LodePanelSums, EveryPathGivesTheSerialSumsToTheLastBit) {
    std::mt19937_64 rng(12);
    for (std::size_t width : {std::size_t(4), kLodePanelWidth})
        for (std::size_t nk : {0, 1, 2, 5, 33})
            for (std::size_t rows = 1; rows <= kLodeBlockRows; ++rows)
                for (std::int32_t l : {2, 3}) {
                    // Two panels side by side, so that reading the wrong one shows.
                    std::vector<double> table(2 * width * nk);
                    for (double& x : table) x = awkward(rng);
                    std::vector<double> factors(2 * kLodeBlockRows * nk);
                    for (double& x : factors) x = awkward(rng);
                    // The expected sums read the table from width * nk, the second panel, and for
                    // odd l they read the second half of the factors. A path therefore matches
                    // only if it picks both the same way.
                    LodePanel panel{l, 0, width, width, width, {}, {}};
                    const LodeBlock block{table.data(), factors.data(), nk, rows};
                    const double* f = factors.data() + (l % 2 ? kLodeBlockRows * nk : 0);
                    const double* t = table.data() + width * nk;
                    auto check = [&](void (*path)(const LodeBlock&, const LodePanel&, double*),
                                     const char* name) {
                        // Every slot starts at 42.0, so any write to rows past the block shows.
                        // The row stride is kLodePanelWidth even when the panel is four wide.
                        std::vector<double> sums(kLodeBlockRows * kLodePanelWidth, 42.0);
                        path(block, panel, sums.data());
                        for (std::size_t r = 0; r < rows; ++r)
                            for (std::size_t w = 0; w < width; ++w)
                                ASSERT_TRUE(same_bits(sums[r * kLodePanelWidth + w],
                                                      serial_sum(t, width, w, f + r * nk, nk)))
                                    << name << " width " << width << " nk " << nk << " rows " << rows
                                    << " row " << r << " lane " << w;
                        // Rows past the block are left alone.
                        for (std::size_t r = rows; r < kLodeBlockRows; ++r)
                            for (std::size_t w = 0; w < kLodePanelWidth; ++w)
                                ASSERT_EQ(sums[r * kLodePanelWidth + w], 42.0) << name;
                    };
                    check(lode_panel_sums_portable, "portable");
                    // The vector path runs only when four-wide vectors are the widest the machine
                    // reports.
                    if (simd::widest_vectors() == simd::VectorWidth::four)
                        check(lode_panel_sums_avx2, "avx2");
                    // The dispatching entry point, given the reported widest width, must give the
                    // same bits.
                    check([](const LodeBlock& b, const LodePanel& p,
                             double* s) { lode_panel_sums(b, p, s, simd::widest_vectors()); },
                          "chosen");
                }
}

}  // namespace
