// The exact Gram entries and the class-by-class factorisation against the
// term-by-term expansion and the factorisation over every pair, bit for
// bit; the leaf lists against a walk over every component number; and the
// refusals of bases too large to load.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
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

Mlip4BasisFunction graph(std::int32_t n, Values values) { return Mlip4BasisFunction{n, std::move(values)}; }

// The calling thread's CPU time: what a load costs, however busy the machine
// is with other work. The bounds are the plain build's; the sanitizers slow
// every memory access several times over.
#ifdef NIMBREL_SANITIZED
constexpr double kCpuScale = 8.0;
#else
constexpr double kCpuScale = 1.0;
#endif

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool same_bits(const Mtp4Quad& a, const Mtp4Quad& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string show(const Mtp4Quad& x) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(%.17g, %g, %g, %g, %g)", x.c0, x.c1, x.c2, x.c3, x.c4);
    return buf;
}

// A random component of a random graph: labels 0 or 1, ranks up to
// max_rank, contractions within the ranks, the rest free with random
// directions.
Mlip4AuxNode random_node(std::mt19937& rng, int max_n, int max_rank) {
    std::uniform_int_distribution<int> vertices(1, max_n), label(0, 1), rank_of(0, max_rank), dir(0, 2);
    Mlip4AuxNode g;
    g.n = vertices(rng);
    const int n = g.n;
    g.values.assign(static_cast<std::size_t>(n) * (n + 1), 0);
    std::vector<int> rank(n), used(n, 0);
    for (int i = 0; i < n; ++i) {
        g.values[i] = label(rng);
        rank[i] = rank_of(rng);
    }
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const int room = std::min(rank[i] - used[i], rank[j] - used[j]);
            const int c = room > 0 ? std::uniform_int_distribution<int>(0, room)(rng) : 0;
            g.values[n + i * n + j] = g.values[n + j * n + i] = c;
            used[i] += c;
            used[j] += c;
        }
    }
    for (int i = 0; i < n; ++i) {
        g.values[n + i * n + i] = rank[i];
        for (int k = 0; k < rank[i] - used[i]; ++k) g.directions.push_back(dir(rng));
    }
    return g;
}

struct RandomGram {
    unsigned seed;
    int max_n, max_rank, pairs;
};

class ExactGramEntries : public ::testing::TestWithParam<RandomGram> {};

TEST_P(ExactGramEntries, AreTheExpansionBitForBit) {
    const RandomGram& c = GetParam();
    std::mt19937 rng(c.seed);
    int nonzero = 0;
    for (int k = 0; k < c.pairs; ++k) {
        const Mlip4AuxNode p = random_node(rng, c.max_n, c.max_rank);
        // Half of the pairs are a node against itself, which passes the
        // pre-screens.
        const Mlip4AuxNode q = k % 2 == 0 ? p : random_node(rng, c.max_n, c.max_rank);
        Mtp4Quad exact;
        std::int64_t work = 0;
        ASSERT_TRUE(mlip4_exact_gram_entry(p, q, exact, work)) << k;
        const Mtp4Quad expanded = mlip4_gram_entry(p, q);
        EXPECT_TRUE(same_bits(exact, expanded)) << k << ": " << show(exact) << " vs " << show(expanded);
        nonzero += expanded.c0 != 0.0;
    }
    EXPECT_GT(nonzero, c.pairs / 3);
}

INSTANTIATE_TEST_SUITE_P(Random, ExactGramEntries,
                         ::testing::Values(RandomGram{1, 3, 4, 300}, RandomGram{2, 2, 6, 150},
                                           RandomGram{3, 4, 3, 60}));

TEST(ExactGramEntries, KnownValuesAndSigns) {
    const auto exact = [](const Mlip4AuxNode& p, const Mlip4AuxNode& q) {
        Mtp4Quad out;
        std::int64_t work = 0;
        EXPECT_TRUE(mlip4_exact_gram_entry(p, q, out, work));
        EXPECT_TRUE(same_bits(out, mlip4_gram_entry(p, q))) << show(out);
        return out;
    };
    const Mlip4AuxNode dot{2, {0, 1, 1, 1, 1, 1}, {}};
    EXPECT_EQ(exact(dot, dot).c0, 3.0);
    // Label 0 once against twice: the first pre-screen.
    EXPECT_EQ(exact(Mlip4AuxNode{1, {0, 0}, {}}, Mlip4AuxNode{2, {0, 0, 0, 0, 0, 0}, {}}).c0, 0.0);
    // Two label groups without contractions, a factor -1 (z^2 against x^2)
    // and a factor 0 (x against y): the product is +0, as the expansion's
    // renormalisation leaves it.
    const Mtp4Quad zero = exact(Mlip4AuxNode{2, {0, 1, 2, 0, 0, 1}, {2, 2, 0}},
                                Mlip4AuxNode{2, {0, 1, 2, 0, 0, 1}, {0, 0, 1}});
    EXPECT_EQ(zero.c0, 0.0);
    EXPECT_FALSE(std::signbit(zero.c0));
    // The same with a factor -1 alone.
    EXPECT_EQ(exact(Mlip4AuxNode{2, {0, 1, 2, 0, 0, 1}, {2, 2, 0}},
                    Mlip4AuxNode{2, {0, 1, 2, 0, 0, 1}, {0, 0, 0}})
                  .c0,
              -1.0);
    // Two rank-19 vertices: large, still below 2^53.
    const Mlip4AuxNode high{2, {0, 0, 19, 0, 0, 19}, Values(38, 2)};
    EXPECT_EQ(exact(high, high).c0, 899930261119707.0);
}

TEST(ExactGramEntries, DeclineWhatTheirBoundCannotShowExact) {
    // Three rank-19 vertices per side: partial sums beyond 2^53.
    const Mlip4AuxNode big{3, {0, 0, 0, 19, 0, 0, 0, 19, 0, 0, 0, 19}, Values(57, 2)};
    Mtp4Quad out;
    std::int64_t work = 0;
    EXPECT_FALSE(mlip4_exact_gram_entry(big, big, out, work));
    EXPECT_GT(work, 0);
}

// The factorisation over every pair, every entry expanded term by term.
std::vector<Mtp4Quad> dense_pivots(const NativeMtp4State& state) {
    const std::size_t m = state.aux_nodes.size();
    std::vector<std::vector<Mtp4Quad>> L(m, std::vector<Mtp4Quad>(m));
    std::vector<Mtp4Quad> D(m);
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t q = 0; q <= p; ++q) {
            Mtp4Quad v = mlip4_gram_entry(state.aux_nodes[p], state.aux_nodes[q]);
            for (std::size_t k = 0; k < q; ++k)
                v = mtp4quad_sub(v, mtp4quad_mul(mtp4quad_mul(L[p][k], L[q][k]), D[k]));
            if (q == p) {
                D[p] = v;
            } else if (mtp4quad_greater(mtp4quad_abs(D[q]), kMlip4PivotFloor)) {
                L[p][q] = mtp4quad_div(v, D[q]);
            } else {
                L[p][q] = Mtp4Quad{};
            }
        }
    }
    return D;
}

struct OrthCase {
    const char* name;
    std::vector<Mlip4BasisFunction> functions;
};

class ClassFactorisation : public ::testing::TestWithParam<OrthCase> {};

TEST_P(ClassFactorisation, GivesThePivotsOfTheFullFactorisation) {
    const NativeMtp4State state = compile(GetParam().functions, true);
    const std::vector<Mtp4Quad> want = dense_pivots(state);
    const std::vector<Mtp4Quad> got = mlip4_product_pivots(state);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_TRUE(same_bits(got[k], want[k])) << k << ": " << show(got[k]) << " vs " << show(want[k]);
    std::vector<bool> degenerate(want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
        degenerate[k] = mtp4quad_less(mtp4quad_abs(want[k]), kMlip4DegenerateBelow);
    EXPECT_EQ(state.degenerate, degenerate);
}

const Mlip4BasisFunction kDot = graph(2, {0, 1, 1, 1, 1, 1});

INSTANTIATE_TEST_SUITE_P(
    Bases, ClassFactorisation,
    ::testing::Values(
        // Equal Gram rows: a pivot of zero.
        OrthCase{"reordered", {kDot, graph(2, {1, 0, 1, 1, 1, 1})}},
        // Components of a vector and a matrix beside scalars of two labels.
        OrthCase{"mixed",
                 {graph(1, {0, 0}), graph(1, {0, 1}), graph(1, {1, 0}), graph(2, {0, 0, 2, 1, 1, 1}),
                  graph(2, {0, 0, 1, 1, 1, 1}), graph(2, {1, 1, 1, 1, 1, 1}), kDot,
                  graph(2, {0, 1, 2, 1, 1, 1}), graph(3, {0, 1, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1})}},
        // Many nodes of one class interleaved with others, so that the
        // zero subtractions between class members renormalise.
        OrthCase{"interleaved",
                 {graph(1, {0, 0}), graph(1, {0, 2}), graph(1, {1, 0}), graph(1, {1, 2}),
                  graph(2, {0, 0, 2, 1, 1, 1}), graph(2, {0, 1, 2, 1, 1, 1}), graph(2, {1, 1, 2, 2, 2, 2}),
                  graph(2, {0, 1, 2, 2, 2, 2}), graph(2, {0, 0, 2, 0, 0, 2}),
                  graph(3, {0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2})}},
        // The 243 components of a rank-2 and a rank-3 moment: classes with
        // dozens of live columns, whose products are formed several at a
        // time.
        OrthCase{"wide_rows",
                 {graph(2, {0, 0, 2, 0, 0, 3}), graph(1, {0, 0}), graph(1, {0, 1}), graph(1, {0, 2}),
                  graph(1, {0, 3})}}),
    [](const ::testing::TestParamInfo<OrthCase>& info) { return std::string(info.param.name); });

// The leaf rows and the component-to-leaf map as a walk over all 3^v
// component numbers of each single vertex gives them.
TEST(Mlip4Leaves, MatchAWalkOverEveryComponentNumber) {
    std::vector<Mlip4BasisFunction> functions;
    for (std::int32_t r = 0; r <= 9; ++r) functions.push_back(graph(1, {0, r}));
    for (std::int32_t r : {0, 1, 2, 3, 5, 7}) functions.push_back(graph(1, {1, r}));
    const NativeMtp4State state = compile(functions, false);

    std::vector<Mlip4LeafRow> leaves;
    std::map<Mlip4LeafRow, std::int32_t> index;
    std::map<const Mlip4CompiledBasis*, Values> components;
    for (const auto& [key, compiled] : state.compiled_bases) {
        const std::int32_t label = compiled->values[0], rank = compiled->values[1];
        std::int32_t count = 1;
        for (std::int32_t i = 0; i < rank; ++i) count *= 3;
        for (std::int32_t k = 0; k < count; ++k) {
            Mlip4LeafRow row{label, 0, 0, 0};
            for (std::int32_t d = 0, rest = k; d < rank; ++d, rest /= 3) ++row[1 + rest % 3];
            const auto [it, inserted] = index.try_emplace(row, static_cast<std::int32_t>(leaves.size()));
            if (inserted) leaves.push_back(row);
            components[compiled.get()].push_back(it->second);
        }
    }
    EXPECT_EQ(state.leaves, leaves);
    for (const auto& [compiled, want] : components) {
        for (std::size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ(mlip4_component_node(*compiled, static_cast<std::int32_t>(k)), want[k])
                << compiled->values[1];
    }
}

TEST(Mlip4Leaves, HighRanksCostTheirDistinctComponents) {
    std::vector<Mlip4BasisFunction> functions;
    for (std::int32_t r = 0; r <= kMlip4MaxRank; ++r) functions.push_back(graph(1, {0, r}));
    const double start = thread_cpu_seconds();
    const NativeMtp4State state = compile(functions, false);
    EXPECT_LT(thread_cpu_seconds() - start, 1.0 * kCpuScale);
    std::size_t rows = 0;
    for (std::int32_t r = 0; r <= kMlip4MaxRank; ++r) rows += static_cast<std::size_t>(r + 1) * (r + 2) / 2;
    EXPECT_EQ(state.leaves.size(), rows);
    const Mlip4CompiledBasis& top = *state.compiled_bases.at(graph(1, {0, kMlip4MaxRank}));
    EXPECT_LE(top.components.size(), 400u);
    // The last component number, 3^19 - 1: all digits 2.
    EXPECT_EQ(state.leaves[static_cast<std::size_t>(mlip4_component_node(top, 1162261466))],
              (Mlip4LeafRow{0, 0, 0, kMlip4MaxRank}));
    EXPECT_EQ(state.outputs, (Values{0}));
}

struct TooLarge {
    const char* name;
    std::vector<Mlip4BasisFunction> functions;
    bool is_orth;
    const char* message;
};

class RefusedBases : public ::testing::TestWithParam<TooLarge> {};

TEST_P(RefusedBases, AreRefusedPromptly) {
    const TooLarge& c = GetParam();
    const double start = thread_cpu_seconds();
    EXPECT_EQ(test_support::message_of([&] { compile(c.functions, c.is_orth); }), c.message);
    EXPECT_LT(thread_cpu_seconds() - start, 1.0 * kCpuScale);
}

Values rank_with_contractions(std::int32_t a, std::int32_t b, std::int32_t c) { return {0, 0, a, c, c, b}; }

INSTANTIATE_TEST_SUITE_P(Graphs, RefusedBases,
                         ::testing::Values(
                             // Free rank 36: 3^36 product nodes.
                             TooLarge{"free_rank_36",
                                      {graph(2, rank_with_contractions(19, 19, 1))},
                                      false,
                                      "MLIP-4 descriptor basis is too large to compile"},
                             // Free rank 12 with 7 crossings: 3^19 product terms.
                             TooLarge{"crossings",
                                      {graph(2, rank_with_contractions(13, 13, 7)), graph(1, {0, 0})},
                                      false,
                                      "MLIP-4 descriptor basis is too large to compile"}),
                         [](const ::testing::TestParamInfo<TooLarge>& info) {
                             return std::string(info.param.name);
                         });

// A scalar graph of four moments whose Gram entry with itself sums about
// 8 * 10^7 pairs of direction states, beside the single moments its z^2
// reductions need.
std::vector<Mlip4BasisFunction> many_state_pairs() {
    std::vector<Mlip4BasisFunction> functions{graph(4, {1, 0, 2, 2,  //
                                                        6, 1, 3, 2,  //
                                                        1, 3, 0, 2,  //
                                                        3, 0, 6, 3,  //
                                                        2, 2, 3, 7})};
    for (std::int32_t label = 0; label <= 2; ++label) {
        for (std::int32_t rank = 0; rank <= 11; ++rank) functions.push_back(graph(1, {label, rank}));
    }
    return functions;
}

TEST(RefusedBases, StateSumsBeyondTheBudgetAreRefusedPromptly) {
    // The exact Gram entry of the four moments with themselves alone would
    // cost some thirty work budgets, and its expansion far more.
    const double start = thread_cpu_seconds();
    EXPECT_EQ(test_support::message_of([&] { compile(many_state_pairs(), true); }),
              "MLIP-4 basis is too large for is_orth dependency screening");
    EXPECT_LT(thread_cpu_seconds() - start, 2.0 * kCpuScale);
}

TEST(RefusedBases, OneClassOf6561NodesIsScreenedPromptly) {
    // 3^8 components of one class: a factorisation of 6561 nodes, within
    // both the work and the memory budget.
    const double start = thread_cpu_seconds();
    EXPECT_NO_THROW(
        compile({graph(2, rank_with_contractions(4, 4, 0)), graph(1, {0, 0}), graph(1, {0, 2})}, true));
    EXPECT_LT(thread_cpu_seconds() - start, 2.0 * kCpuScale);
}

TEST(RefusedBases, EntriesBeyondTheExactBoundCostTheirExpansion) {
    // Components no compiled basis within the bounds reaches: three
    // rank-19 vertices, whose integral is too large to be shown exact and
    // whose expansion visits about 56^6 choices.
    NativeMtp4State state;
    state.aux_nodes = {Mlip4AuxNode{3, {0, 0, 0, 19, 0, 0, 0, 19, 0, 0, 0, 19}, Values(57, 2)}};
    state.degenerate = {false};
    const double start = thread_cpu_seconds();
    EXPECT_EQ(test_support::message_of([&] { mlip4_product_pivots(state); }),
              "MLIP-4 basis is too large for is_orth dependency screening");
    EXPECT_LT(thread_cpu_seconds() - start, 1.0 * kCpuScale);
}

TEST(RefusedBases, JustWithinTheBoundsCompile) {
    // Free rank 10: 59049 product nodes of 3 terms each.
    const NativeMtp4State state = compile({graph(2, rank_with_contractions(6, 6, 1)), graph(1, {0, 6}),
                                           graph(1, {0, 4}), graph(1, {0, 2}), graph(1, {0, 0})},
                                          false);
    EXPECT_EQ(state.nodes.size() - state.leaves.size(), 59049u);
}

}  // namespace
