#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "functions/featomic/featomic_basis.hpp"

namespace {

using namespace nimbrel;

std::vector<std::uint64_t> bits_of(const double* v, std::size_t n) {
    std::vector<std::uint64_t> out(n);
    if (n > 0) std::memcpy(out.data(), v, n * sizeof(double));
    return out;
}

std::vector<simd::VectorWidth> widths() {
    std::vector<simd::VectorWidth> out = {simd::VectorWidth::two};
    if (simd::widest_vectors() == simd::VectorWidth::four) out.push_back(simd::VectorWidth::four);
    return out;
}

// The integrals of many distances in one call, mixing the centre (z = 0),
// distances on both sides of z_n = 30 and far ones, equal those of one
// distance at a time, bit for bit, in every run length and on both widths.
TEST(GtoRadialIntegralsOfACentre, BitwiseOneDistanceAtATime) {
    struct Setting {
        int count, l_max;
        double radius, s;
    };
    const Setting settings[] = {{13, 4, 5.0, 0.3}, {7, 8, 5.0, 0.3}, {1, 0, 2.5, 0.3}, {15, 10, 6.0, 0.05}};
    for (const Setting& st : settings) {
        std::vector<GtoRadialBasis> bases(st.l_max + 1);
        for (int l = 0; l <= st.l_max; ++l) build_gto_radial_basis(bases[l], st.count, l, st.radius);
        const double a = 1.0 / (st.s * st.s + st.s * st.s);
        std::vector<double> r = {0.0, 2.82, 0.0};
        for (int n = 0; n < st.count; n += 3) {
            const double edge = std::sqrt(30.0 * (bases[0].exponents[n] + a)) / a;
            r.push_back(std::nextafter(edge, 0.0));
            r.push_back(std::nextafter(edge, 1e9));
        }
        for (int step = 1; step <= 17; ++step) r.push_back(st.radius * step / 17.0);
        const std::size_t per = bases.size() * static_cast<std::size_t>(st.count);
        std::vector<double> all, one;
        for (const simd::VectorWidth width : widths())
            for (std::size_t first = 0; first < r.size(); first += 5)
                for (const std::size_t length : {std::size_t{1}, std::size_t{4}, r.size() - first}) {
                    const std::size_t pairs = std::min(length, r.size() - first);
                    gto_radial_integrals(bases, all, r.data() + first, pairs, st.s, width);
                    ASSERT_EQ(all.size(), pairs * per);
                    for (std::size_t q = 0; q < pairs; ++q) {
                        gto_radial_integrals(bases, one, r[first + q], st.s, width);
                        EXPECT_EQ(bits_of(all.data() + q * per, per), bits_of(one.data(), per))
                            << st.count << " " << st.l_max << " " << r[first + q];
                    }
                }
    }
}

// A distance whose z overflows fails the whole call, wherever it stands;
// no distances give no values.
TEST(GtoRadialIntegralsOfACentre, OverflowAnywhereFails) {
    std::vector<GtoRadialBasis> bases(3);
    for (int l = 0; l < 3; ++l) build_gto_radial_basis(bases[l], 4, l, 5.0);
    std::vector<double> out;
    // With s = 1e-77, (a r)^2 overflows at r = 3 but not at r = 1.
    for (const std::vector<double>& r : {std::vector<double>{0.0, 1.0, 3.0}, std::vector<double>{3.0, 0.0}})
        for (const simd::VectorWidth width : widths())
            EXPECT_THROW(gto_radial_integrals(bases, out, r.data(), r.size(), 1e-77, width),
                         std::invalid_argument);
    const double one = 1.0;
    EXPECT_NO_THROW(gto_radial_integrals(bases, out, &one, 1, 1e-77, simd::widest_vectors()));
    gto_radial_integrals(bases, out, &one, 0, 0.3, simd::widest_vectors());
    EXPECT_TRUE(out.empty());
}

}  // namespace
