/*
 * Builds a tiny one-type NEP model and checks that `compute_nep_atom_descriptor` keeps only a
 * valid neighbor: the self pair and the NaN-distance pair are skipped. It also checks that the
 * output row is overwritten, not added to. A second call with a shorter row shows the reused
 * `NepWork` carries nothing across calls.
 */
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
    // Three neighbors: the self pair at zero, one with a NaN component, and one at (0, 0, 2),
    // which is distance 2.
    list.displacements = {0, 0, 0, nan, 0, 0, 0, 0, 2.0};
    list.squared_distances = {0.0, nan, 4.0};
    const std::int32_t types[1] = {0};
    nimbrel::NepWork work = nimbrel::make_nep_work(model);
    // Prefilled with nonzero values, so a kernel that added to the row would fail.
    double out[2] = {123.0, 456.0};
    nimbrel::compute_nep_atom_descriptor(model, list, types, 0, 0, out, work);
    // With r = 2 and cutoff 4, the cosine is about zero, so fc is about 0.5 and out[0] is about
    // 1.0.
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
