#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "potentials/mtp/mlip4_cinf_table.hpp"
#include "potentials/mtp/mlip4_model.hpp"

using namespace nimbrel;

namespace {

struct Entry {
    int j, k, m;
    double value;
};

// The leading terms as the format's documentation gives them; the table is
// derived independently and must agree with every one.
const Entry kDocumented[] = {
    {0, 0, 0, 8.901856398574838},     {0, 0, 1, -2.0776316424217116},    {0, 0, 2, -0.03334656804407085},
    {0, 0, 3, -0.004874809189725867}, {0, 0, 4, -0.0007998299978122887}, {0, 1, 0, -0.10127655478172994},
    {0, 1, 1, -0.028558692944353252}, {0, 1, 2, -0.004400541588848112},  {1, 0, 0, 6.469397095374013},
    {1, 0, 1, -0.9216109919799212},   {1, 1, 0, -0.2821342735902621},    {1, 1, 1, -0.048779211715224875},
    {1, 2, 0, -0.11554705237489186},  {1, 2, 1, -0.027454346827060182},
};

std::string cinf_potential(int basis_size, double mindist, double maxdist) {
    // One species, one radial function, the scalar basis function only.
    std::string params;
    for (int k = 0; k < basis_size + 1 + 1; ++k) params += (k ? ", " : "") + std::to_string(0.5 + 0.25 * k);
    // ctest runs tests in parallel processes, and other checkouts may run the
    // same tests at once: the name must be this process's own.
    static int serial = 0;
    const std::string path = ::testing::TempDir() + "cinf-" + std::to_string(getpid()) + "-" +
                             std::to_string(serial++) + "-" + std::to_string(basis_size) + ".json";
    std::ofstream(path, std::ios::binary)
        << "{\"pair_descriptor_pot\": {\"species_order\": [14], \"params\": [" << params
        << "], \"radial_basis\": [\"RadialBasisCinf\", {\"basis_size\": " << basis_size
        << ", \"mindist\": " << mindist << ", \"maxdist\": " << maxdist
        << "}]}, \"mtp_basis\": {\"is_orth\": false, \"basis_functions\": [[0, 0]]}}";
    return path;
}

}  // namespace

TEST(CinfTable, ReproducesTheDocumentedTerms) {
    for (const Entry& e : kDocumented) {
        const double got = kCinfRecurrenceSeries[e.j][e.k][e.m];
        EXPECT_LE(std::fabs(got - e.value), 1e-15 * std::fabs(e.value))
            << e.j << " " << e.k << " " << e.m << ": " << got;
    }
    // The first function has no predecessor: z_0 vanishes for every q.
    for (int m = 0; m < 26; ++m) EXPECT_EQ(kCinfRecurrenceSeries[0][2][m], 0.0) << m;
}

TEST(CinfTable, SeriesFallOffToRoundingByTheLastTerm) {
    for (int j = 0; j < 21; ++j)
        for (int k = 0; k < 3; ++k) {
            const double* c = kCinfRecurrenceSeries[j][k];
            EXPECT_TRUE(std::isfinite(c[0])) << j << " " << k;
            EXPECT_LE(std::fabs(c[25]), 1e-16) << j << " " << k;
        }
    for (int j = 0; j < 21; ++j) EXPECT_GT(kCinfRecurrenceSeries[j][0][0], 0.0) << j;
}

// Users compare rows to the last bit: the series are summed smallest term
// first, each cosine of its own multiple of theta, and the functions follow
// the recurrence as written.
TEST(CinfTable, LoadingSumsTheSeriesAndTheBasisFollowsTheRecurrence) {
    NativeMtp4Model model;
    read_mlip4_potential(model, cinf_potential(21, 1.3, 4.7));
    const NativeMtp4State& st = *model.state;
    ASSERT_EQ(st.recurrence.size(), 21u);
    const double q = 1.3 / 4.7, theta = std::acos(1.25 * q);
    std::vector<Mlip4Recurrence> want(21);
    for (int j = 0; j < 21; ++j) {
        double sums[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < 3; ++k)
            for (int m = 25; m >= 0; --m)
                sums[k] = sums[k] + kCinfRecurrenceSeries[j][k][m] * std::cos((2.0 * m) * theta);
        EXPECT_EQ(st.recurrence[j].x, sums[0]) << j;
        EXPECT_EQ(st.recurrence[j].y, sums[1]) << j;
        EXPECT_EQ(st.recurrence[j].z, sums[2]) << j;
        want[j] = Mlip4Recurrence{sums[0], sums[1], sums[2]};
    }
    EXPECT_EQ(st.recurrence[0].z, 0.0);
    for (double r : {0.3, 1.9, 3.2, 4.6}) {
        const double d2 = r * r, s = d2 / (4.7 * 4.7);
        std::vector<double> expected(21);
        expected[0] = std::exp(st.aux2 / (1.0 - s)) * st.aux3;
        for (int k = 0; k + 1 < 21; ++k) {
            const double previous = k == 0 ? 0.0 : expected[k - 1];
            expected[k + 1] = want[k].x * ((want[k].y + s) * expected[k] + want[k].z * previous);
        }
        std::vector<double> Q(21, -1.0);
        mlip4_radial_basis(st, d2, 0, 0, Q.data());
        EXPECT_EQ(Q, expected) << r;
    }
}

TEST(CinfTable, EndOfTheRangeIsFinite) {
    // q = 0.8: theta is 0 and every cosine is 1.
    NativeMtp4Model model;
    read_mlip4_potential(model, cinf_potential(21, 3.2, 4.0));
    for (const Mlip4Recurrence& c : model.state->recurrence)
        EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));
    std::vector<double> Q(21);
    mlip4_radial_basis(*model.state, 2.0 * 2.0, 0, 0, Q.data());
    for (double v : Q) EXPECT_TRUE(std::isfinite(v));
}
