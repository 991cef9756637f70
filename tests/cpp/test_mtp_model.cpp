/*
 * Checks the MLIP-4 potential reader and its radial bases. Each test writes a small JSON potential
 * to the test temporary directory, loads it into a NativeMtp4Model through read_mlip4_potential,
 * and evaluates mlip4_radial_basis on the installed state at chosen distances against closed
 * forms. The bit-exact test spells each formula out operation by operation, so EXPECT_EQ holds
 * only when the state rounds in the same order. The reader tests check the error messages, and
 * check that a failed read keeps the state already installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "messages.hpp"
#include "potentials/mtp/mlip4_model.hpp"

using namespace nimbrel;
using nimbrel::test_support::message_of;

namespace {

// Puts the process id in front of the name inside the test temporary directory and returns the
// full path, which load hands to the reader.
std::string write_file(const std::string& name, const std::string& text) {
    // Other test processes, here or in another checkout, may write the same
    // name at the same time.
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// One species, basis functions {r0 . r0} and the scalar of label 0.
std::string potential(const std::string& radial_basis, int basis_size, const std::string& extra_pot = "") {
    std::string params;
    // Writes basis_size + 3 parameters 0.5, 0.75, 1.0, … in steps of 0.25; for basis_size 5 that
    // is eight values up to 2.25. The Chebyshev test expects the first basis_size of them to act
    // as the coefficients of radial function (0, 0, mu).
    for (int k = 0; k < basis_size + 1 + 2; ++k) params += (k ? ", " : "") + std::to_string(0.5 + 0.25 * k);
    // extra_pot is pasted after the radial basis inside the pair_descriptor_pot object, so a
    // nonempty value must start with a comma.
    return "{\"pair_descriptor_pot\": {\"species_order\": [14], \"params\": [" + params +
           "], \"radial_basis\": " + radial_basis + extra_pot + "}, \"mtp_basis\": {\"is_orth\": false, " +
           "\"basis_functions\": [[0, 0], [0, 0, 1, 1, 1, 1]]}}";
}

// The reader fills a default-constructed model, and the model is returned with whatever state the
// reader installed in it.
NativeMtp4Model load(const std::string& name, const std::string& text) {
    NativeMtp4Model model;
    read_mlip4_potential(model, write_file(name, text));
    return model;
}

std::vector<double> basis(const NativeMtp4State& st, double r, std::int32_t ti = 0, std::int32_t tj = 0) {
    // Every entry starts at -1, so an entry the call fails to write shows up as -1 and cannot pass
    // as a correct zero.
    std::vector<double> Q(static_cast<std::size_t>(st.basis_size), -1.0);
    // The basis takes the squared distance, so r is squared here; ti and tj are the species
    // indices of the pair.
    mlip4_radial_basis(st, r * r, ti, tj, Q.data());
    return Q;
}

}  // namespace

TEST(Mlip4RadialBasis, ChebyshevIsTheCutoffSquareTimesChebyshevPolynomials) {
    const NativeMtp4Model m = load(
        "cheb.json",
        potential("[\"RadialBasisChebyshev\", {\"basis_size\": 5, \"mindist\": 1.0, \"maxdist\": 4.0}]",
                  5));
    const NativeMtp4State& st = *m.state;
    for (double r : {1.0, 1.7, 2.5, 3.9}) {
        const std::vector<double> Q = basis(st, r);
        // Maps [mindist, maxdist] = [1, 4] onto [-1, 1]: r = 1 gives -1, r = 2.5 gives 0, r = 4
        // gives 1. cos(k acos x) is then the k-th Chebyshev polynomial, multiplied by (r -
        // maxdist)^2.
        const double x = (2.0 * r - 5.0) / 3.0;
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(Q[k], std::cos(k * std::acos(x)) * (r - 4.0) * (r - 4.0), 1e-12) << r << " " << k;
    }
    // At r = maxdist the factor (r - 4)^2 is zero, so all five entries must be exactly zero, not
    // merely small.
    EXPECT_EQ(basis(st, 4.0), std::vector<double>(5, 0.0));
    // Radial functions: coefficients of (0, 0, mu) times Q, times the scaling.
    const std::vector<double> Q = basis(st, 2.0);
    // Prefilled with -1 so a call that writes nothing cannot match.
    double f = -1.0;
    mlip4_radial_functions(st, Q.data(), 0, 0, &f);
    double expected = 0.0;
    // Summed in ascending k, with each coefficient product and then the scaling 1.0 applied in
    // that order, because EXPECT_EQ compares bits.
    for (int k = 0; k < 5; ++k) expected += ((0.5 + 0.25 * k) * Q[k]) * 1.0;
    EXPECT_EQ(f, expected);
}

TEST(Mlip4RadialBasis, VdwIsFlatInsideItsCoreAndVanishesAtTheCutoff) {
    const NativeMtp4Model m = load(
        "vdw.json",
        potential("[\"RadialBasisVdw\", {\"basis_size\": 4, \"mindist\": 1.5, \"maxdist\": 5.0}]", 4));
    const NativeMtp4State& st = *m.state;
    std::vector<double> Q(4);
    // A squared distance of 1.02 * 1.5^2 = 2.295, just above mindist^2 = 2.25, already gives the
    // flat core: 2.5 in the first entry and exact zeros after it.
    mlip4_radial_basis(st, 1.02 * 1.5 * 1.5, 0, 0, Q.data());
    EXPECT_EQ(Q, (std::vector<double>{2.5, 0.0, 0.0, 0.0}));
    EXPECT_EQ(basis(st, 5.0), std::vector<double>(4, 0.0));
    // s = mindist^2 / r^2 is about 0.465 at r = 2.2, so s - 1 is negative and u = exp(1 / (s - 1))
    // lies between 0 and 1.
    const double r = 2.2, s = (1.5 * 1.5) / (r * r), u = std::exp(1.0 / (s - 1.0));
    const std::vector<double> got = basis(st, r);
    EXPECT_NEAR(got[0], 2.5 * std::pow(1.0 - std::exp(1.0) * u, 3.0), 1e-14);
    EXPECT_NEAR(got[1], s * s * s * u * 102.29506754983308, 1e-14);
    // Each entry from the third on follows from the two before it by a recurrence in s, with the
    // constants compared as written.
    EXPECT_NEAR(got[2], 8.872487187883284 * (-0.5422673965908963 + s) * got[1], 1e-14);
    EXPECT_NEAR(got[3],
                6.792512682983876 * ((-0.5091137723402054 + s) * got[2] - 0.11270796776868278 * got[1]),
                1e-14);
}

TEST(Mlip4RadialBasis, VdwDampedDefaultsCoverTwoSpecies) {
    const NativeMtp4Model m = load(
        "damped.json", potential("[\"RadialBasisVdwDamped\", {\"basis_size\": 2, \"cutoff\": 5.0}]", 2));
    const NativeMtp4State& st = *m.state;
    EXPECT_EQ(st.vdw_params, (std::vector<double>{-0.33528, 2.86229, 1.001, 1.452}));
    // For the pair (0, 1), R = (1.001 + 1.452) * -0.33528 + 2.86229 ≈ 2.040. a is the squared
    // distance 9 at r = 3, b = R^2, and entry k is 100 / (a^(k+3) + b^(k+3)).
    const double R = (1.001 + 1.452) * -0.33528 + 2.86229, a = 9.0, b = R * R;
    const std::vector<double> Q = basis(st, 3.0, 0, 1);
    EXPECT_NEAR(Q[0], 100.0 / (a * a * a + b * b * b), 1e-15);
    EXPECT_NEAR(Q[1], 100.0 / (a * a * a * a + b * b * b * b), 1e-15);
    // Species index 2 lies beyond the two per-species values, so the call throws this message.
    EXPECT_EQ(message_of([&] { basis(st, 3.0, 0, 2); }),
              "RadialBasisVdwDamped params do not cover MLIP-4 species");
}

TEST(Mlip4RadialBasis, CinfFirstFunctionIsSmoothAndBounded) {
    const NativeMtp4Model m = load(
        "cinf.json",
        potential("[\"RadialBasisCinf\", {\"basis_size\": 1, \"mindist\": 1.0, \"maxdist\": 5.0}]", 1));
    const NativeMtp4State& st = *m.state;
    const double q = 0.2;
    // q = mindist / maxdist = 0.2, aux1 = (49.2 * 25) / 50 = 24.6 and aux2 = 0.96 * -2 = -1.92,
    // compared bit for bit and so grouped as written.
    EXPECT_EQ(st.aux1, ((49.0 + q) * 25.0) / 50.0);
    EXPECT_EQ(st.aux2, (1.0 - q * q) * -2.0);
    EXPECT_TRUE(std::isfinite(st.aux3) && st.aux3 > 0.0);
    double previous = INFINITY;
    // Steps r from 0.5 while r^2 stays below aux1, ending at r = 4.75 (22.56 < 24.6). Each value
    // must be positive and smaller than the one before it.
    for (double r = 0.5; r * r < st.aux1; r += 0.25) {
        const double Q = basis(st, r)[0];
        EXPECT_TRUE(Q > 0.0 && Q < previous) << r;
        previous = Q;
    }
    double Q = -1.0;
    // At a squared distance of exactly aux1, below maxdist^2 = 25, the first function is already
    // exactly zero.
    mlip4_radial_basis(st, st.aux1, 0, 0, &Q);
    EXPECT_EQ(Q, 0.0);
}

// The rounding of each class, written out operation by operation: users
// compare rows to the last bit, so a reassociated sum or a reordered series
// must show up here and not only as a drift in the features.
TEST(Mlip4RadialBasis, EachClassRoundsAsItsFormulaIsWritten) {
    {
        const NativeMtp4Model m = load(
            "cinf-bits.json",
            potential("[\"RadialBasisCinf\", {\"basis_size\": 1, \"mindist\": 1.3, \"maxdist\": 4.7}]", 1));
        const NativeMtp4State& st = *m.state;
        // The 26 coefficients of a cosine series in 2k theta, from k = 0 up; aux3 must equal their
        // sum as formed below.
        const double series[26] = {6.598475130317484,      -4.486925113119175,      0.7496714847137209,
                                   -0.08441513980264906,   0.006887063375835999,    -0.00047838567375194243,
                                   2.2093325830418913e-05, -1.8454904855839844e-06, -8.554433936835119e-08,
                                   -2.982686951740625e-08, -5.892365949133273e-09,  -1.2802527652642414e-09,
                                   -2.777453642358751e-10, -6.094063790876926e-11,  -1.348085858745822e-11,
                                   -3.004282842016014e-12, -6.739089630156531e-13,  -1.520525930680874e-13,
                                   -3.4487286159652e-14,   -7.8591405857736e-15,    -1.7986686386677e-15,
                                   -4.13261515722e-16,     -9.53039079889e-17,      -2.21086369711e-17,
                                   -5.392575066e-18,       -1.19016224866e-18};
        // q = 1.3 / 4.7 ≈ 0.277, so 1.25 * q ≈ 0.346 lies inside [-1, 1] and acos is defined.
        const double q = 1.3 / 4.7, theta = std::acos(1.25 * q);
        double aux3 = 0.0;  // smallest terms first
        for (int k = 25; k >= 0; --k) aux3 = aux3 + series[k] * std::cos((2.0 * k) * theta);
        EXPECT_EQ(st.aux3, aux3);
        // Here aux1 = (49 + q) * 22.09 / 50 ≈ 21.77; the largest test radius 4.6 gives 21.16,
        // still below it.
        EXPECT_EQ(st.aux1, ((49.0 + q) * (4.7 * 4.7)) / 50.0);
        for (double r : {0.6, 2.0, 3.3, 4.6}) {
            const double s = (r * r) / (4.7 * 4.7);
            // aux2 is written inline as (1 - q^2) * -2 and s = r^2 / maxdist^2, so each value is
            // exp(aux2 / (1 - s)) * aux3.
            EXPECT_EQ(basis(st, r)[0], std::exp(((1.0 - q * q) * -2.0) / (1.0 - s)) * aux3) << r;
        }
    }
    {
        const NativeMtp4Model m = load(
            "vdw-bits.json",
            potential("[\"RadialBasisVdw\", {\"basis_size\": 4, \"mindist\": 1.5, \"maxdist\": 5.0}]", 4));
        for (double r : {1.6, 2.2, 3.7}) {
            const double d2 = r * r, s = (1.5 * 1.5) / d2, u = std::exp(1.0 / (s - 1.0));
            // The same formulas as the approximate checks above, now grouped operation by
            // operation and compared with EXPECT_EQ; the literal 2.718281828459045 replaces
            // std::exp(1.0).
            const double q0 = std::pow(1.0 - 2.718281828459045 * u, 3.0) * 2.5;
            const double q1 = ((s * s) * s) * u * 102.29506754983308;
            const double q2 = 8.872487187883284 * ((-0.5422673965908963 + s) * q1);
            const double q3 = 6.792512682983876 *
                              ((-0.5091137723402054 + s) * q2 + -0.11270796776868278 * q1);
            std::vector<double> Q(4);
            mlip4_radial_basis(*m.state, d2, 0, 0, Q.data());
            EXPECT_EQ(Q, (std::vector<double>{q0, q1, q2, q3})) << r;
        }
    }
    {
        const NativeMtp4Model m = load(
            "damped-bits.json", potential("[\"RadialBasisVdwDamped\", {\"basis_size\": 2, \"cutoff\": 5.0, "
                                          "\"params\": [0.3, 1.7, 0.9, 1.1]}]",
                                          2));
        // With params 0.3, 1.7, 0.9, 1.1 given explicitly, R = 2.0 * 0.3 + 1.7 = 2.3 for the pair
        // (0, 1), and b = 5.29.
        const double R = (0.9 + 1.1) * 0.3 + 1.7, b = R * R;
        for (double r : {0.7, 2.9, 4.4}) {
            const double a = r * r;
            std::vector<double> Q(2);
            mlip4_radial_basis(*m.state, a, 0, 1, Q.data());
            // Powers are built by left-to-right multiplication, not std::pow, because the expected
            // bits follow that grouping.
            EXPECT_EQ(Q, (std::vector<double>{100.0 / (((a * a) * a) + ((b * b) * b)),
                                              100.0 / ((((a * a) * a) * a) + (((b * b) * b) * b))}))
                << r;
        }
    }
}

TEST(Mlip4Reader, AnUnopenablePathIsQuotedInTheMessage) {
    // Python can only show a message that is UTF-8: the path's other bytes
    // are escaped, well-formed text is kept.
    NativeMtp4Model model;
    // TempDir ends in a path separator, so the name is appended directly.
    const std::string dir = ::testing::TempDir();
    EXPECT_EQ(message_of([&] { read_mlip4_potential(model, dir + "no-such-\xff\xfe-caf\xc3\xa9.json"); }),
              "cannot open MLIP-4 JSON potential '" + dir + "no-such-\\xff\\xfe-caf\xc3\xa9.json'");
}

TEST(Mlip4Reader, AFailedReadLeavesTheInstalledStateAlone) {
    NativeMtp4Model model = load(
        "keep.json",
        potential("[\"RadialBasisChebyshev\", {\"basis_size\": 2, \"mindist\": 0.0, \"maxdist\": 3.0}]",
                  2));
    // The raw pointer is kept to show afterwards that neither failed read replaced the installed
    // state object.
    const NativeMtp4State* before = model.state.get();
    const std::string missing = ::testing::TempDir() + "no-such-potential.json";
    // A path that cannot be opened fails before any parsing.
    EXPECT_EQ(message_of([&] { read_mlip4_potential(model, missing); }),
              "cannot open MLIP-4 JSON potential '" + missing + "'");
    // A file that opens and parses but lacks the top-level pair_descriptor_pot key fails at that
    // key.
    EXPECT_EQ(
        message_of([&] { read_mlip4_potential(model, write_file("short.json", "{\"mtp_basis\": {}}")); }),
        "MLIP-4 JSON is missing key 'pair_descriptor_pot'");
    EXPECT_EQ(model.state.get(), before);
    // The kept state still describes the Chebyshev potential loaded above: basis size 2, and two
    // outputs matching the two basis functions of potential().
    EXPECT_EQ(model.state->basis_size, 2);
    EXPECT_EQ(model.state->outputs.size(), 2u);
}
