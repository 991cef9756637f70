/*
 * Checks the EAD descriptor in two ways: the list of Cartesian moments that ead_moments returns,
 * and the rows compute_ead writes, compared with a reference built straight from the formula. For
 * each atom, the reference sums a Gaussian times a moment times the neighbour's atomic number
 * times a cosine cutoff into a moments × eta × rs array. For each degree l it then adds the
 * squares of every moment of degree at most l and scales the sum. The kernel test compares with
 * memcmp, so the reference's order of operations and its parenthesisation are part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/constants.hpp"
#include "core/neighbor_list.hpp"
#include "functions/ead/ead.hpp"
#include "owned_batch.hpp"

namespace {

using namespace nimbrel;
using nimbrel::test_support::OwnedBatch;

TEST(EadMoments, ListByDegreeThenLxThenLy) {
    const std::vector<EadMomentTuple> m = ead_moments(2);
    // Each row is {lx, ly, lz, degree}. Within one degree the tuples rise by lx and then by ly;
    // for example degree 1 gives (0,0,1), (0,1,0), (1,0,0).
    const int expected[][4] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {1, 0, 0, 1}, {0, 0, 2, 2},
                               {0, 1, 1, 2}, {0, 2, 0, 2}, {1, 0, 1, 2}, {1, 1, 0, 2}, {2, 0, 0, 2}};
    ASSERT_EQ(m.size(), 10u);
    for (std::size_t t = 0; t < m.size(); ++t) {
        EXPECT_EQ(m[t].lx, expected[t][0]);
        EXPECT_EQ(m[t].ly, expected[t][1]);
        EXPECT_EQ(m[t].lz, expected[t][2]);
        EXPECT_EQ(m[t].degree, expected[t][3]);
    }
    // The count of tuples with total degree at most d is (d+1)(d+2)(d+3)/6. For example d = 3
    // gives 4·5·6/6 = 20 and d = 7 gives 120.
    for (int d : {0, 3, 7}) EXPECT_EQ(ead_moments(d).size(), std::size_t((d + 1) * (d + 2) * (d + 3) / 6));
    // A negative maximum degree gives no moments rather than an error.
    EXPECT_TRUE(ead_moments(-1).empty());
}

// The row written out literally: every moment, gamma value and power
// evaluated where it is used, the degree sums formed afresh for each degree.
std::vector<double> reference_ead(const OwnedBatch& ob, const EadParameters& p) {
    const StructureBatch b = ob.view();
    NeighborList nl;
    // The neighbour list is built with no control, so nothing can cancel it.
    build_batch_neighbor_list(nl, b, nullptr, neighbor_search(p.cutoff, PairFill::count_then_fill));
    const std::vector<EadMomentTuple> moments = ead_moments(p.max_degree);
    // Each atom's row has max_degree + 1 blocks of eta × rs values. With the test's 2 etas and 3
    // centres, degree 3 gives 4·6 = 24 columns.
    const std::size_t ne = p.eta.size(), nr = p.rs.size(), width = (p.max_degree + 1) * ne * nr;
    std::vector<double> out(b.n_atoms * width, 0.0);
    for (std::int64_t i = 0; i < b.n_atoms; ++i) {
        // Per-atom accumulator indexed (moment t, eta k, centre q) as (t*ne + k)*nr + q; it
        // restarts at zero for every atom.
        std::vector<double> a(moments.size() * ne * nr, 0.0);
        for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
            const std::int32_t* sh = nl.shifts.data() + 3 * e;
            // Only the atom itself in the home cell is skipped; its periodic images, which have a
            // non-zero shift, still contribute.
            if (nl.neighbors[e] == i && sh[0] == 0 && sh[1] == 0 && sh[2] == 0) continue;
            // Clamping at zero keeps sqrt away from a slightly negative squared distance.
            const double r = std::sqrt(std::max(nl.squared_distances[e], 0.0));
            // Written as a negated strict range, so this drops r = 0, r at or past the cutoff, and
            // a NaN distance.
            if (!(0 < r && r < p.cutoff)) continue;
            // The cutoff weight falls from 1 at r = 0 to 0 at the cutoff; at r = cutoff/2 it is
            // 0.5.
            const double fc = (std::cos(r * kPi / p.cutoff) + 1) * 0.5;
            const double z = b.numbers[nl.neighbors[e]];
            const double* d = nl.displacements.data() + 3 * e;
            for (std::size_t t = 0; t < moments.size(); ++t) {
                const EadMomentTuple& m = moments[t];
                // The monomial d_x^lx d_y^ly d_z^lz is divided by sqrt(lx! ly! lz!), with
                // tgamma(n+1) giving n!. The parentheses fix the rounding order that the bitwise
                // test relies on.
                const double mt = ((std::pow(d[0], m.lx) * std::pow(d[1], m.ly)) * std::pow(d[2], m.lz)) /
                                  std::sqrt((std::tgamma(m.lx + 1) * std::tgamma(m.ly + 1)) *
                                            std::tgamma(m.lz + 1));
                for (std::size_t k = 0; k < ne; ++k)
                    for (std::size_t q = 0; q < nr; ++q)
                        a[(t * ne + k) * nr + q] +=
                            ((std::exp(-p.eta[k] * (r - p.rs[q]) * (r - p.rs[q])) * mt) * z) * fc;
            }
        }
        // The degree sums are cumulative: column l adds the squares of every moment whose degree
        // is at most l, then scales by l!/cutoff^(2l).
        for (int l = 0; l <= p.max_degree; ++l)
            for (std::size_t k = 0; k < ne; ++k)
                for (std::size_t q = 0; q < nr; ++q) {
                    double s = 0;
                    for (std::size_t t = 0; t < moments.size(); ++t)
                        if (moments[t].degree <= l)
                            s += a[(t * ne + k) * nr + q] * a[(t * ne + k) * nr + q];
                    out[i * width + (l * ne + k) * nr + q] = (s * std::tgamma(l + 1)) /
                                                             std::pow(p.cutoff, 2 * l);
                }
    }
    return out;
}

TEST(EadKernel, AgreesWithTheLiteralReferenceToTheBit) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    OwnedBatch ob;
    for (int n_atoms : {1, 3, 4}) {
        std::vector<double> cell = {3.5, 0, 0, 0, 4.0, 0, 0, 0, 4.5};
        // Each cell entry moves by up to ±0.5, so the cell is slightly skewed and distances are
        // not round numbers.
        for (double& v : cell) v += 0.5 * u(rng);
        std::vector<double> pos;
        // Coordinates fall in [-0.5, 4.5], so some atoms sit outside the cell and reach the kernel
        // as periodic images.
        for (int i = 0; i < 3 * n_atoms; ++i) pos.push_back(2.0 + 2.5 * u(rng));
        ob.add(cell, pos);
    }
    for (std::size_t i = 0; i < ob.numbers.size(); ++i)
        ob.numbers[i] = i % 2 ? 13 : 6;  // not powers of two, so every product rounds
    for (int degree : {0, 1, 3, 5}) {
        EadParameters p;
        p.max_degree = degree;
        p.cutoff = 4.2;
        p.eta = {0.3, 1.7};
        p.rs = {0.0, 1.1, 2.5};
        // Six columns per degree: two etas times three centres.
        const std::size_t width = (degree + 1) * 6;
        std::vector<double> got(ob.numbers.size() * width, 0.0);
        compute_ead(ob.view(), p, got.data(), std::make_shared<ComputeControl>());
        const std::vector<double> expected = reference_ead(ob, p);
        // memcmp compares raw bits, so even a sign of zero or a last-bit rounding difference fails
        // the test.
        for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(std::memcmp(&got[k], &expected[k], sizeof(double)), 0)
                << "degree " << degree << " column " << k << ": " << got[k] << " vs " << expected[k];
    }
}

}  // namespace
