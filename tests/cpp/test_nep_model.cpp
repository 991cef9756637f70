#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/neighbor_list.hpp"
#include "potentials/nep/nep_kernel.hpp"
#include "potentials/nep/nep_model.hpp"

namespace {

using nimbrel::checked_size_product;
using nimbrel::parse_finite_double_token;
using nimbrel::parse_int_token;

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no invalid_argument>";
}

TEST(NepTokens, IntegersTakeTheWholeTokenIn32Bits) {
    EXPECT_EQ(parse_int_token("42", "x"), 42);
    EXPECT_EQ(parse_int_token("+7", "x"), 7);
    EXPECT_EQ(parse_int_token("-0", "x"), 0);
    EXPECT_EQ(parse_int_token("2147483647", "x"), INT32_MAX);
    EXPECT_EQ(parse_int_token("-2147483648", "x"), INT32_MIN);
    for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999", "1.0", "1e3",
                            "0x10", "12a", " 1"}) {
        EXPECT_EQ(message_of([&] { parse_int_token(bad, "l_max"); }), std::string("invalid l_max: ") + bad)
            << bad;
    }
}

TEST(NepTokens, DoublesMustBeFiniteAndWhole) {
    EXPECT_EQ(parse_finite_double_token("2.5", "x"), 2.5);
    EXPECT_EQ(parse_finite_double_token("-1e-3", "x"), -1e-3);
    EXPECT_EQ(parse_finite_double_token("+.5E1", "x"), 5.0);
    EXPECT_EQ(parse_finite_double_token("0x1p3", "x"), 8.0);
    EXPECT_EQ(parse_finite_double_token("1.7976931348623157e308", "x"), std::numeric_limits<double>::max());
    for (const char* bad : {"", "nan", "-inf", "infinity", "1e400", "2,5", "1.5.", "abc", "1e"}) {
        EXPECT_EQ(message_of([&] { parse_finite_double_token(bad, "NEP parameter"); }),
                  std::string("invalid NEP parameter: ") + bad)
            << bad;
    }
}

TEST(NepTokens, SizeProductsOverflowWithTheirLabel) {
    EXPECT_EQ(checked_size_product(1ull << 32, 1ull << 31, "radial basis"), 1ull << 63);
    EXPECT_EQ(checked_size_product(UINT64_MAX, 0, "radial basis"), 0u);
    try {
        checked_size_product(1ull << 32, 1ull << 32, "radial basis");
        FAIL() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "NEP radial basis is too large");
    }
}

TEST(NepElements, TableRunsFromHydrogenToPlutonium) {
    EXPECT_EQ(nimbrel::nep_atomic_number("H"), 1);
    EXPECT_EQ(nimbrel::nep_atomic_number("Ne"), 10);
    EXPECT_EQ(nimbrel::nep_atomic_number("Fe"), 26);
    EXPECT_EQ(nimbrel::nep_atomic_number("W"), 74);
    EXPECT_EQ(nimbrel::nep_atomic_number("U"), 92);
    EXPECT_EQ(nimbrel::nep_atomic_number("Pu"), 94);
    EXPECT_EQ(nimbrel::nep_atomic_number("Am"), 0);
    EXPECT_EQ(nimbrel::nep_atomic_number("fe"), 0);
    EXPECT_EQ(nimbrel::nep_atomic_number("Fe "), 0);
}

// A one-type model with one radial function and one angular record (l_max 1).
nimbrel::NepModel tiny_model() {
    nimbrel::NepModel m;
    m.version = 4;
    m.num_types = 1;
    m.l_max = 1;
    m.num_L = 1;
    m.dim = 2;
    m.radial_cutoff = m.angular_cutoff = 4.0;
    m.species = {6};
    m.type_of_element = {{6, 0}};
    m.pair_radial_coefficients = {2.0};
    m.pair_angular_coefficients = {3.0};
    m.pair_radial_cutoffs = {4.0};
    m.pair_angular_cutoffs = {4.0};
    m.q_scaler = {1.0, 1.0};
    return m;
}

TEST(NepKernel, SkipsSelfAndNanPairsAndOverwritesTheRow) {
    const nimbrel::NepModel model = tiny_model();
    nimbrel::NeighborList list;
    list.row_offsets = {0, 3};
    list.neighbors = {0, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    list.displacements = {0, 0, 0, nan, 0, 0, 0, 0, 2.0};
    list.squared_distances = {0.0, nan, 4.0};
    const std::int32_t types[1] = {0};
    nimbrel::NepWork work = nimbrel::make_nep_work(model);
    double out[2] = {123.0, 456.0};
    nimbrel::compute_nep_atom_descriptor(model, list, types, 0, 0, out, work);
    const double fc = 0.5 * std::cos((2.0 * 3.141592653589793) / 4.0) + 0.5;
    EXPECT_EQ(out[0], 2.0 * fc);
    const double g = 3.0 * fc;
    EXPECT_EQ(out[1], 0.238732414637843 * ((1.0 * g) * (1.0 * g)));
    // Work arrays carry nothing over to the next atom.
    list.row_offsets = {0, 1};
    nimbrel::compute_nep_atom_descriptor(model, list, types, 0, 0, out, work);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
}

}  // namespace
