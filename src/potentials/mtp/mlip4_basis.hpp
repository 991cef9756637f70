#pragma once
// Compiles the basis functions of an MLIP-4 potential into one shared
// evaluation graph: every graph is split recursively into canonical parts,
// so equal sub-graphs of different basis functions are evaluated once per
// atom.
#include <cstdint>
#include <vector>

#include "potentials/mtp/mlip4_state.hpp"

namespace nimbrel {

// Graphs larger than this make canonicalisation (n! orders per part and
// per tried split) intractable.
inline constexpr std::int32_t kMlip4MaxVertices = 8;
// 3^19 components of one vertex still have 32-bit numbers.
inline constexpr std::int32_t kMlip4MaxRank = 19;

// Bounds of the whole evaluation graph: product nodes (3^r per graph of
// free rank r) and their terms (3^s more for s crossings between its parts).
// Beyond them a potential costs gigabytes to load and per atom. Every
// contraction graph of up to four moments within level 28 needs about
// 5.8 million terms (some 80 MB), which the term bound leaves room for.
inline constexpr std::int64_t kMlip4MaxProductNodes = std::int64_t{1} << 17;
inline constexpr std::int64_t kMlip4MaxProductTerms = std::int64_t{1} << 23;

struct Mlip4Split {
    Mlip4BasisFunction part_a;
    Mlip4BasisFunction part_b;
    std::vector<std::int32_t> vertex_order;
};

// Node of one component of a compiled entry, by component number.
std::int32_t mlip4_component_node(const Mlip4CompiledBasis& compiled, std::int32_t component);

// Free rank: sum of ranks minus twice the contractions.
std::int32_t mlip4_free_rank(const Mlip4BasisFunction& graph);

// std::invalid_argument "MLIP-4 basis function has an invalid tensor matrix"
// unless 1 <= n <= 8, values has n + n*n entries, the matrix is symmetric,
// every rank is at most 19 and no vertex has more contractions than its
// rank. Entries are assumed non-negative (the reader rejects others).
void check_mlip4_tensor_matrix(const Mlip4BasisFunction& graph);

// Rewrites the graph in its canonical vertex order (the smallest of all n!
// orders, labels first, then the matrix) and returns that order.
std::vector<std::int32_t> canonicalise_matrix(Mlip4BasisFunction& graph);

// assignment: one 0 (part A) or 1 (part B) per vertex.
Mlip4Split split_basis_matrix(const Mlip4BasisFunction& graph, const std::vector<std::int32_t>& assignment);

// The compiled entry of a graph, created with its parts when new. A graph
// without vertices is a std::length_error "vector"; an invalid matrix the
// error of check_mlip4_tensor_matrix.
const Mlip4CompiledBasis& get_or_compile_basis_entry(NativeMtp4State& state,
                                                     const Mlip4BasisFunction& graph);

// std::invalid_argument "MLIP-4 descriptor basis is too large to compile"
// when the registered graphs need more product nodes or terms than the
// bounds above; nothing is allocated for them before.
void check_mlip4_basis_size(const NativeMtp4State& state);

// Builds leaves, nodes, auxiliary records, degenerate marks and outputs once
// every basis function is registered; checks the size first.
void compile_mlip4_basis(NativeMtp4State& state);

// Memoised value of one node for one atom. leaf_values holds one value per
// leaf row; node_values and computed one entry per node, computed cleared
// before each atom.
double eval_mlip4_node(const NativeMtp4State& state, std::int32_t node, const double* leaf_values,
                       double* node_values, unsigned char* computed);

}  // namespace nimbrel
