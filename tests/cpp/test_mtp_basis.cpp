/*
 * Exercises the MLIP-4 basis compiler. It covers putting basis graphs in canonical order,
 * splitting a graph in two, compiling graphs into leaf, product and linear nodes, memoised node
 * evaluation, input checks, and Gram-based screening of dependent outputs. A graph is n labels
 * followed by an n-by-n matrix: the diagonal holds each vertex's rank and the off-diagonal entries
 * count contractions between vertices. compile builds a NativeMtp4State whose compiled_bases map
 * each graph to its component nodes, and eval_mlip4_node walks those nodes from given leaf values,
 * filling the caller's value and computed buffers. The numerical test checks every scalar output
 * against a brute-force sum over neighbour directions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages.hpp"
#include "mlip4_compile.hpp"
#include "potentials/mtp/mlip4_basis.hpp"
#include "potentials/mtp/mlip4_screening.hpp"

using namespace nimbrel;
using nimbrel::test_support::compile;

namespace {

using Values = std::vector<std::int32_t>;
using Row = Mlip4LeafRow;

// Wraps a vertex count and the flat label-then-matrix array of n * (n + 1) values into a basis
// function.
Mlip4BasisFunction graph(std::int32_t n, Values values) { return Mlip4BasisFunction{n, std::move(values)}; }

// Looks up the compiled entry for g. The at call throws std::out_of_range if g was never compiled,
// so a wrong expectation fails loudly instead of reading nothing.
const Mlip4CompiledBasis& entry_of(const NativeMtp4State& state, const Mlip4BasisFunction& g) {
    return *state.compiled_bases.at(g);
}

// Two rank-1 vertices, labels 0 and 1, contracted once: r0 . r1.
const Mlip4BasisFunction kDot = graph(2, {0, 1, 1, 1, 1, 1});

// One canonicalisation expectation: the input graph, the vertex order expected back, and the
// reordered values expected afterwards.
struct CanonicalCase {
    Mlip4BasisFunction in;
    Values order;
    Values values;
};

class Canonicalise : public ::testing::TestWithParam<CanonicalCase> {};

// canonicalise_matrix rewrites g.values in place and returns the order, where position k of the
// new graph holds old vertex order[k].
TEST_P(Canonicalise, PicksTheSmallestOrderAndKeepsTheEarliestTie) {
    Mlip4BasisFunction g = GetParam().in;
    EXPECT_EQ(canonicalise_matrix(g), GetParam().order);
    EXPECT_EQ(g.values, GetParam().values);
}

// In the three-vertex case, labels 2, 0, 0 force old vertex 0 to the end. Old vertices 2 and 1
// share label 0, and putting vertex 2 (rank 1) first gives a leading diagonal of 1 rather than 2,
// so the order is 2, 1, 0.
INSTANTIATE_TEST_SUITE_P(
    Graphs, Canonicalise,
    ::testing::Values(CanonicalCase{graph(1, {4, 3}), {0}, {4, 3}},
                      // Labels decide first.
                      CanonicalCase{graph(2, {1, 0, 0, 0, 0, 1}), {1, 0}, {0, 1, 1, 0, 0, 0}},
                      // Equal labels: the matrix decides, diagonal included.
                      CanonicalCase{graph(2, {0, 0, 2, 1, 1, 1}), {1, 0}, {0, 0, 1, 1, 1, 2}},
                      // A symmetric graph keeps the identity.
                      CanonicalCase{graph(2, {0, 0, 1, 1, 1, 1}), {0, 1}, {0, 0, 1, 1, 1, 1}},
                      CanonicalCase{graph(3, {2, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1}),
                                    {2, 1, 0},
                                    {0, 0, 2, 1, 1, 0, 1, 2, 1, 0, 1, 1}}));

TEST(Mlip4Split, PartsAreCanonicalAndMapBackToTheGraph) {
    // Labels 1, 0, 0; vertex 1 (rank 2) joins vertices 0 and 2.
    const Mlip4BasisFunction g = graph(3, {1, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1});
    // A split value of 0 puts a vertex in part A and 1 puts it in part B; each part keeps its
    // vertices' ranks on the diagonal.
    const Mlip4Split s = split_basis_matrix(g, {1, 0, 1});
    EXPECT_EQ(s.part_a.values, (Values{0, 2}));  // vertex 1 alone, crossings dropped
    // Part B holds vertices 0 (label 1) and 2 (label 0): vertex 2 comes first.
    EXPECT_EQ(s.part_b.values, (Values{0, 1, 1, 0, 0, 1}));
    // vertex_order lists part A's vertices and then part B's vertices in their canonical order.
    EXPECT_EQ(s.vertex_order, (Values{1, 2, 0}));
}

TEST(Mlip4Compiler, SingleScalarVertexIsItsOwnOutput) {
    // Label 2 implies radial functions 0 to 2, so radial_funcs_count is 3 even though only one of
    // them is used.
    const NativeMtp4State s = compile({graph(1, {2, 0})});
    // A leaf row is (label, power of x, power of y, power of z); a rank-0 vertex needs only the
    // zeroth power.
    EXPECT_EQ(s.leaves, (std::vector<Row>{{2, 0, 0, 0}}));
    ASSERT_EQ(s.nodes.size(), 1u);
    EXPECT_EQ(s.nodes[0].kind, kMlip4LeafNode);
    EXPECT_EQ(s.nodes[0].leaf, 0);
    EXPECT_EQ(s.outputs, (Values{0}));
    EXPECT_EQ(s.radial_funcs_count, 3);
    EXPECT_TRUE(s.aux_nodes.empty());
    EXPECT_TRUE(s.degenerate.empty());
}

TEST(Mlip4Compiler, ContractedPairBecomesOneProductNode) {
    const NativeMtp4State s = compile({kDot});
    // Each rank-1 vertex gives three leaves, one per direction, with label 0 before label 1. These
    // are nodes 0 to 5, and the product is node 6.
    EXPECT_EQ(s.leaves,
              (std::vector<Row>{
                  {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}}));
    ASSERT_EQ(s.nodes.size(), 7u);
    const Mlip4Node& product = s.nodes[6];
    EXPECT_EQ(product.kind, kMlip4ProductNode);
    EXPECT_EQ(product.leaf, -1);
    ASSERT_EQ(product.product_terms.size(), 3u);
    // Term d multiplies direction d of vertex 0 by the same direction of vertex 1, so the three
    // terms sum over the single contracted index.
    for (std::int32_t d = 0; d < 3; ++d) {
        EXPECT_EQ(product.product_terms[d].child_a, d);
        EXPECT_EQ(product.product_terms[d].child_b, 3 + d);
        EXPECT_EQ(product.product_terms[d].multiplicity, 1);
    }
    const Mlip4CompiledBasis& top = entry_of(s, kDot);
    EXPECT_EQ(top.split, (Values{0, 1}));
    EXPECT_EQ(top.vertex_order, (Values{0, 1}));
    EXPECT_EQ(top.components, (Values{6}));
    EXPECT_EQ(top.part_a, &entry_of(s, graph(1, {0, 1})));
    EXPECT_EQ(top.part_b, &entry_of(s, graph(1, {1, 1})));
    EXPECT_EQ(s.outputs, (Values{6}));
    ASSERT_EQ(s.aux_nodes.size(), 1u);
    EXPECT_EQ(s.aux_nodes[0].values, kDot.values);
    EXPECT_TRUE(s.aux_nodes[0].directions.empty());
    EXPECT_EQ(s.degenerate, std::vector<bool>{false});

    // The scalar reference, with the rounding the evaluation fixes.
    const double leaf[6] = {0.3, -1.7, 0.25, 2.1, 0.9, -0.6};
    std::vector<double> values(s.nodes.size());
    std::vector<unsigned char> computed(s.nodes.size(), 0);
    double expected = 0.0;
    // The evaluator computes child_b times (child_a times multiplicity), added onto 0.0 in
    // direction order. Building expected the same way lets EXPECT_EQ compare bit for bit.
    for (int d = 0; d < 3; ++d) expected += leaf[3 + d] * (leaf[d] * 1.0);
    // Asks for node 6 only; the visited nodes are filled in values and flagged in computed along
    // the way.
    EXPECT_EQ(eval_mlip4_node(s, 6, leaf, values.data(), computed.data()), expected);
}

TEST(Mlip4Compiler, HighZPowersBecomeCombinationsOfLowerLeaves) {
    const Mlip4BasisFunction rank2 = graph(1, {0, 2});
    // Without the rank-0 leaf of label 0, the compiler cannot express the z^2 component, and its
    // failed lookup surfaces as the map's out_of_range.
    try {
        compile({rank2});
        FAIL() << "compiled without the rank-0 moment";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }

    // Adding the scalar graph supplies that leaf as node 0.
    const NativeMtp4State s = compile({rank2, graph(1, {0, 0})});
    // Leaves of [0, 0] first, then those of [0, 2] in component order.
    EXPECT_EQ(s.leaves, (std::vector<Row>{{0, 0, 0, 0},
                                          {0, 2, 0, 0},
                                          {0, 1, 1, 0},
                                          {0, 1, 0, 1},
                                          {0, 0, 2, 0},
                                          {0, 0, 1, 1},
                                          {0, 0, 0, 2}}));
    Values components;
    // Component k is index 3i + j of the symmetric rank-2 tensor. So (x,y) and (y,x) share node 2,
    // and z-z is node 6.
    for (std::int32_t k = 0; k < 9; ++k) components.push_back(mlip4_component_node(entry_of(s, rank2), k));
    EXPECT_EQ(components, (Values{1, 2, 3, 2, 4, 5, 3, 5, 6}));
    // z^2 is built as leaf 0 minus x^2 (leaf 1) minus y^2 (leaf 4). This equals the true moment
    // only when every direction has unit length.
    const Mlip4Node& zz = s.nodes[6];
    EXPECT_EQ(zz.kind, kMlip4LinearNode);
    EXPECT_EQ(zz.leaf, -1);
    ASSERT_EQ(zz.linear_terms.size(), 3u);
    EXPECT_EQ(zz.linear_terms[0].child, 0);
    EXPECT_EQ(zz.linear_terms[0].coefficient, 1.0);
    EXPECT_EQ(zz.linear_terms[1].child, 1);
    EXPECT_EQ(zz.linear_terms[1].coefficient, -1.0);
    EXPECT_EQ(zz.linear_terms[2].child, 4);
    EXPECT_EQ(zz.linear_terms[2].coefficient, -1.0);
    // The (0, 0, 0, 2) leaf row still exists but has no node of its own; nodes 0 to 5 are the
    // first six leaves.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.nodes[i].leaf, i);
    // The rank-2 function has free indices: compiled, but no output.
    EXPECT_EQ(s.outputs, (Values{0}));
}

TEST(Mlip4Compiler, EvaluationIsMemoisedPerAtom) {
    const NativeMtp4State s = compile({graph(1, {0, 2}), graph(1, {0, 0})});
    // The 9s sit in leaves the linear node never reads: x*y, x*z, y*z and the z^2 row.
    const double leaf[7] = {1.5, 0.25, 9, 9, 0.5, 9, 9};
    std::vector<double> values(s.nodes.size(), -1.0);
    std::vector<unsigned char> computed(s.nodes.size(), 0);
    const double zz = eval_mlip4_node(s, 6, leaf, values.data(), computed.data());
    // 0.75 = 1.5 - 0.25 - 0.5, summed left to right starting from 0.0.
    EXPECT_EQ(zz, ((0.0 + 1.0 * 1.5) + -1.0 * 0.25) + -1.0 * 0.5);
    // Only the nodes on the path are flagged: leaves 0, 1 and 4, and node 6.
    EXPECT_EQ(computed, (std::vector<unsigned char>{1, 1, 0, 0, 1, 0, 1}));
    // A node reached again in the same atom is one lookup: changed leaf
    // values are not read until the caller clears the flags.
    const double changed[7] = {};
    EXPECT_EQ(eval_mlip4_node(s, 6, changed, values.data(), computed.data()), zz);
    EXPECT_EQ(eval_mlip4_node(s, 0, changed, values.data(), computed.data()), 1.5);
}

TEST(Mlip4Compiler, EqualPartsAreSharedAndSplitsPreferCompiledParts) {
    const Mlip4BasisFunction chain = graph(3, {0, 1, 2, 1, 1, 0, 1, 2, 1, 0, 1, 1});  // r0 . R1 . r2
    const Mlip4BasisFunction left = graph(2, {0, 1, 1, 1, 1, 2});
    const Mlip4BasisFunction right = graph(2, {1, 2, 2, 1, 1, 1});

    // Two splits cross one contraction; the first wins unless a later one
    // has more of its parts compiled already.
    const NativeMtp4State first = compile({chain, left, graph(1, {1, 0})});
    // With left already compiled, the split that puts vertices 0 and 1 in part A reuses it as
    // part_a.
    EXPECT_EQ(entry_of(first, chain).split, (Values{0, 0, 1}));
    EXPECT_EQ(entry_of(first, chain).part_a, &entry_of(first, left));
    EXPECT_EQ(first.compiled_bases.size(), 6u);  // [0,1] [1,0] [1,2] [2,1] left chain

    const NativeMtp4State later = compile({chain, right, graph(1, {0, 1}), graph(1, {1, 0})});
    // Here right and [0, 1] are both compiled, so the later split 0, 1, 1 has more of its parts
    // ready and wins.
    EXPECT_EQ(entry_of(later, chain).split, (Values{0, 1, 1}));
    EXPECT_EQ(entry_of(later, chain).vertex_order, (Values{0, 1, 2}));
    EXPECT_EQ(entry_of(later, chain).part_b, &entry_of(later, right));
    EXPECT_EQ(later.compiled_bases.size(), 6u);
    // right has one free index: three product nodes; chain one node of three
    // terms, one per direction of the crossing.
    EXPECT_EQ(entry_of(later, right).components.size(), 3u);
    // chain's single component node contracts direction d of vertex 0 with component d of right.
    const Mlip4Node& top = later.nodes[entry_of(later, chain).components[0]];
    ASSERT_EQ(top.product_terms.size(), 3u);
    for (std::int32_t d = 0; d < 3; ++d) {
        EXPECT_EQ(top.product_terms[d].child_a, mlip4_component_node(entry_of(later, graph(1, {0, 1})), d));
        EXPECT_EQ(top.product_terms[d].child_b, entry_of(later, right).components[d]);
    }
    // Outputs follow the sorted order of the scalar graphs, so the one-vertex [1, 0] comes before
    // chain.
    EXPECT_EQ(later.outputs, (Values{mlip4_component_node(entry_of(later, graph(1, {1, 0})), 0),
                                     entry_of(later, chain).components[0]}));
    // In this state, every non-leaf node has one auxiliary record for screening.
    EXPECT_EQ(later.aux_nodes.size(), later.nodes.size() - later.leaves.size());
}

// Moment of x^a y^b z^c over the neighbours, weighted by radial function mu.
double moment(const std::vector<std::array<double, 3>>& dirs,
              const std::vector<std::vector<double>>& radial, std::int32_t mu, int a, int b, int c) {
    // Sums, over neighbours k, radial[mu][k] times x^a y^b z^c of direction k. std::pow(v, 0) is
    // 1, so an absent power contributes a factor of one.
    double sum = 0.0;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        sum += radial[mu][k] * std::pow(dirs[k][0], a) * std::pow(dirs[k][1], b) * std::pow(dirs[k][2], c);
    }
    return sum;
}

// Full contraction of a scalar graph, summing over every direction of every
// contracted index.
double brute_force(const Mlip4BasisFunction& g, const std::vector<std::array<double, 3>>& dirs,
                   const std::vector<std::vector<double>>& radial) {
    // Lists each contraction once per multiplicity, taken from the upper triangle. The diagonal
    // ranks are never read, so this gives the full contraction only for scalar graphs, whose ranks
    // are used up by contractions.
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < g.n; ++i)
        for (int j = i + 1; j < g.n; ++j)
            for (int k = 0; k < g.values[g.n + i * g.n + j]; ++k) edges.emplace_back(i, j);
    // There are 3^E codes, one for each way of giving x, y or z to the E contractions.
    int total = 1;
    for (std::size_t e = 0; e < edges.size(); ++e) total *= 3;
    double sum = 0.0;
    for (int code = 0; code < total; ++code) {
        std::vector<std::array<int, 3>> counts(static_cast<std::size_t>(g.n), {0, 0, 0});
        int rest = code;
        // Each base-3 digit of code picks the direction of one edge and raises that direction's
        // power at both ends. For kDot, the three codes give the sum over d of M0(d) * M1(d).
        for (const auto& [i, j] : edges) {
            ++counts[i][rest % 3];
            ++counts[j][rest % 3];
            rest /= 3;
        }
        double term = 1.0;
        for (int i = 0; i < g.n; ++i)
            term *= moment(dirs, radial, g.values[i], counts[i][0], counts[i][1], counts[i][2]);
        sum += term;
    }
    return sum;
}

TEST(Mlip4Compiler, OutputsEqualTheFullContractions) {
    const std::vector<Mlip4BasisFunction> scalars = {
        graph(1, {0, 0}),
        graph(1, {1, 0}),
        kDot,
        graph(2, {1, 1, 2, 2, 2, 2}),                    // |R1|^2
        graph(2, {0, 1, 2, 2, 2, 2}),                    // R0 : R1
        graph(3, {0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2}),  // triangle of rank-2 tensors
        graph(3, {1, 0, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1}),  // r1 . R0 . r1
        graph(4, {0, 0, 1, 1, 1, 1, 0, 0, 1, 2, 1, 0, 0, 1, 3, 2, 0, 0, 2, 2}),  // uneven chain
    };
    std::vector<Mlip4BasisFunction> functions = scalars;
    functions.push_back(graph(1, {0, 2}));  // free indices: no output of its own
    const NativeMtp4State s = compile(functions);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Five random unit directions; unit length is what makes the compiled z^2 combination equal
    // the true moment.
    std::vector<std::array<double, 3>> dirs(5);
    for (auto& d : dirs) {
        d = {u(rng), u(rng), u(rng)};
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& x : d) x /= r;
    }
    // Two radial functions cover labels 0 and 1, the only labels the graphs use.
    std::vector<std::vector<double>> radial(2, std::vector<double>(dirs.size()));
    for (auto& f : radial)
        for (double& x : f) x = u(rng);

    // Leaf values as the kernel accumulates them: z powers above 1 are
    // never summed.
    std::vector<double> leaf(s.leaves.size(), 0.0);
    for (std::size_t j = 0; j < s.leaves.size(); ++j) {
        const auto [mu, a, b, c] = s.leaves[j];
        // Leaves with a z power above 1 stay 0, so any output that read them would fail the
        // comparison.
        if (c <= 1) leaf[j] = moment(dirs, radial, mu, a, b, c);
    }
    std::vector<double> values(s.nodes.size());
    std::vector<unsigned char> computed(s.nodes.size(), 0);
    ASSERT_EQ(s.outputs.size(), scalars.size());
    // Outputs are indexed in the sorted order of the scalar graphs, not the order they were listed
    // in.
    std::vector<Mlip4BasisFunction> sorted = scalars;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t l = 0; l < sorted.size(); ++l) {
        const double expected = brute_force(sorted[l], dirs, radial);
        const double got = eval_mlip4_node(s, s.outputs[l], leaf.data(), values.data(), computed.data());
        // The tolerance is 1e-12 relative to the expected value, with an absolute floor of 1e-12
        // near zero.
        EXPECT_NEAR(got, expected, 1e-12 * (1.0 + std::fabs(expected))) << l;
    }
}

struct InvalidCase {
    Mlip4BasisFunction g;
    const char* why;
};

class InvalidTensorMatrix : public ::testing::TestWithParam<InvalidCase> {};

// The check must reject the graph before any entry is stored or the radial function count is
// raised.
TEST_P(InvalidTensorMatrix, IsRefusedBeforeAnythingIsCompiled) {
    NativeMtp4State s;
    EXPECT_EQ(test_support::message_of([&] { get_or_compile_basis_entry(s, GetParam().g); }),
              "MLIP-4 basis function has an invalid tensor matrix")
        << GetParam().why;
    EXPECT_TRUE(s.compiled_bases.empty());
    EXPECT_EQ(s.radial_funcs_count, 0);
}

// Returns an n-vertex graph with all labels, ranks and contractions zero, sized n*(n+1).
Values rank_zero(int n) {
    Values v(static_cast<std::size_t>(n) * (n + 1), 0);
    return v;
}

// Each case breaks one rule: symmetry, contractions within a vertex's rank even when spread over
// two neighbours, the rank limit, the vertex limit, or the value count.
INSTANTIATE_TEST_SUITE_P(Graphs, InvalidTensorMatrix,
                         ::testing::Values(InvalidCase{graph(2, {0, 1, 1, 1, 0, 1}), "asymmetric"},
                                           InvalidCase{graph(2, {0, 1, 1, 2, 2, 2}),
                                                       "more contractions than rank"},
                                           InvalidCase{graph(3, {0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1}),
                                                       "contractions over two vertices"},
                                           InvalidCase{graph(1, {0, 20}), "3^20 components"},
                                           InvalidCase{graph(9, rank_zero(9)), "nine vertices"},
                                           InvalidCase{graph(2, {0, 1, 0, 0, 0}), "short values"}));

TEST(Mlip4Compiler, SizeLimits) {
    NativeMtp4State s;
    try {
        // An empty graph is refused with a std::length_error rather than the tensor-matrix
        // message.
        get_or_compile_basis_entry(s, graph(0, {}));
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector");
    }
    // The largest graphs still accepted.
    get_or_compile_basis_entry(s, graph(1, {0, kMlip4MaxRank}));
    Values eight = rank_zero(8);
    for (int i = 0; i < 8; ++i) eight[i] = i % 3;
    EXPECT_EQ(get_or_compile_basis_entry(s, graph(8, eight)).n, 8);
    // Labels 0, 1 and 2 set the count to 3.
    EXPECT_EQ(s.radial_funcs_count, 3);
    // A label of INT32_MAX leaves no room for a count of label + 1, so registering it overflows.
    EXPECT_THROW(get_or_compile_basis_entry(s, graph(1, {INT32_MAX, 0})), std::overflow_error);
    // Registering a graph again changes nothing.
    const std::size_t entries = s.compiled_bases.size();
    get_or_compile_basis_entry(s, graph(8, eight));
    EXPECT_EQ(s.compiled_bases.size(), entries);
}

// Builds a screening node; when given, directions fix the direction of each free index, one entry
// per free index.
Mlip4AuxNode aux(std::int32_t n, Values values, Values directions = {}) {
    return Mlip4AuxNode{n, std::move(values), std::move(directions)};
}

TEST(Mlip4Screening, GramEntries) {
    const Mlip4AuxNode dot = aux(2, kDot.values);
    // A dot product against itself gives 3.
    EXPECT_EQ(mlip4_gram_entry(dot, dot).c0, 3.0);
    // Label 0 once against twice.
    EXPECT_EQ(mlip4_gram_entry(aux(1, {0, 0}), aux(2, {0, 0, 0, 0, 0, 0})).c0, 0.0);
    // Equal label counts, but an odd number of odd-rank vertices.
    EXPECT_EQ(mlip4_gram_entry(aux(1, {0, 1}, {0}), aux(1, {0, 3}, {0, 0, 0})).c0, 0.0);
    // Components of one vector: x against x, x against y.
    EXPECT_EQ(mlip4_gram_entry(aux(1, {0, 1}, {0}), aux(1, {0, 1}, {0})).c0, 1.0);
    EXPECT_EQ(mlip4_gram_entry(aux(1, {0, 1}, {0}), aux(1, {0, 1}, {1})).c0, 0.0);
    // Relabelling makes the entry independent of the label values.
    const Mlip4AuxNode dot_high = aux(2, {5, 9, 1, 1, 1, 1});
    EXPECT_EQ(mlip4_gram_entry(dot_high, dot_high).c0, 3.0);
    // Two rank-1 vertices with the same label give 15, where distinct labels gave 3.
    EXPECT_EQ(mlip4_gram_entry(aux(2, {0, 0, 1, 1, 1, 1}), aux(2, {0, 0, 1, 1, 1, 1})).c0, 15.0);
}

TEST(Mlip4Screening, DependentProductsAreDroppedFromTheOutputs) {
    // The same graph in two vertex orders: two entries, equal Gram rows.
    const Mlip4BasisFunction reversed = graph(2, {1, 0, 1, 1, 1, 1});
    // reversed is kDot with its vertices swapped. It is stored as its own entry (node 7), and with
    // screening on (the second argument) it is marked degenerate.
    const NativeMtp4State orth = compile({kDot, reversed}, true);
    ASSERT_EQ(orth.nodes.size(), 8u);
    EXPECT_EQ(orth.degenerate, (std::vector<bool>{false, true}));
    EXPECT_EQ(orth.outputs, (Values{6}));

    // Without screening, both products stay outputs.
    const NativeMtp4State plain = compile({kDot, reversed}, false);
    EXPECT_EQ(plain.degenerate, (std::vector<bool>{false, false}));
    EXPECT_EQ(plain.outputs, (Values{6, 7}));

    // Independent products all stay; leaves are never screened.
    const NativeMtp4State independent = compile(
        {graph(1, {0, 0}), kDot, graph(2, {0, 0, 1, 1, 1, 1}), graph(2, {1, 1, 1, 1, 1, 1})}, true);
    // None of these products depend on each other, so every aux node is kept and all four graphs
    // give outputs.
    EXPECT_EQ(independent.degenerate, std::vector<bool>(independent.aux_nodes.size(), false));
    EXPECT_EQ(independent.outputs.size(), 4u);
}

TEST(Mlip4Screening, NonScalarComponentsTakePartInTheFactorisation) {
    // R0 . r0 (a free index: three components) beside the scalar r0 . r0;
    // the components only differ in the directions of their free index.
    NativeMtp4State s = compile(
        {graph(1, {0, 0}), graph(2, {0, 0, 2, 1, 1, 1}), graph(2, {0, 0, 1, 1, 1, 1})}, true);
    // Three aux nodes for the components of R0 . r0, plus one for r0 . r0; the scalar [0, 0] is a
    // leaf and has none.
    ASSERT_EQ(s.aux_nodes.size(), 4u);
    // The three components of R0 . r0 against each other: x, y and z are
    // independent, and so is the scalar.
    EXPECT_EQ(s.degenerate, std::vector<bool>(4, false));
    // Only the scalars [0, 0] and r0 . r0 become outputs; the three components carry a free index.
    EXPECT_EQ(s.outputs.size(), 2u);
}

}  // namespace
