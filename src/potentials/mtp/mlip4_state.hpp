#pragma once
// The loaded state of an MLIP-4 potential and the records of its compiled
// descriptor basis. Built once while a potential is read, read-only after.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

// A basis function or sub-graph: n vertex labels (radial-function indices),
// then the n x n contraction matrix row by row, the diagonal holding each
// vertex's tensor rank.
struct Mlip4BasisFunction {
    std::int32_t n = 0;
    std::vector<std::int32_t> values;
};

inline bool operator<(const Mlip4BasisFunction& a, const Mlip4BasisFunction& b) {
    if (a.n != b.n) return a.n < b.n;
    return a.values < b.values;
}
inline bool operator==(const Mlip4BasisFunction& a, const Mlip4BasisFunction& b) {
    return a.n == b.n && a.values == b.values;
}
inline bool operator!=(const Mlip4BasisFunction& a, const Mlip4BasisFunction& b) { return !(a == b); }

// One distinct (sub-)graph. Parts are owned by the state's map, not here.
struct Mlip4CompiledBasis {
    std::int32_t n = 0;
    std::vector<std::int32_t> values;
    const Mlip4CompiledBasis* part_a = nullptr;
    const Mlip4CompiledBasis* part_b = nullptr;
    std::vector<std::int32_t> split;         // per vertex: 0 part A, 1 part B
    std::vector<std::int32_t> vertex_order;  // A's vertices in A's canonical order, then B's
    // Node index by component number; for a single vertex of rank v, whose
    // components repeat, the leaf of each distinct component instead, at
    // (number of 1 digits) * (v + 1) + (number of 2 digits); read it
    // through mlip4_component_node.
    std::vector<std::int32_t> components;
};

struct Mlip4LinearTerm {
    std::int32_t child = 0;
    double coefficient = 0.0;
};

struct Mlip4ProductTerm {
    std::int32_t child_a = 0;
    std::int32_t child_b = 0;
    std::int32_t multiplicity = 0;
};

inline constexpr std::int32_t kMlip4LeafNode = 0;
inline constexpr std::int32_t kMlip4LinearNode = 1;
inline constexpr std::int32_t kMlip4ProductNode = 2;

struct Mlip4Node {
    std::int32_t kind = kMlip4LeafNode;
    std::int32_t leaf = -1;  // leaf row of a leaf node, -1 otherwise
    std::vector<Mlip4LinearTerm> linear_terms;
    std::vector<Mlip4ProductTerm> product_terms;
};

// The graph and Cartesian component behind one product node.
struct Mlip4AuxNode {
    std::int32_t n = 0;
    std::vector<std::int32_t> values;
    std::vector<std::int32_t> directions;  // one per free index, in free-index order
};

// Coefficients of a three-term radial recurrence.
struct Mlip4Recurrence {
    double x = 0.0, y = 0.0, z = 0.0;
};

// {mu, a, b, c}: the moment of x^a y^b z^c for radial function mu.
using Mlip4LeafRow = std::array<std::int32_t, 4>;

struct NativeMtp4State {
    std::int32_t species_count = 0;
    std::int32_t radial_funcs_count = 0;
    std::vector<std::int32_t> species_order;
    std::vector<double> params;
    double scaling = 1.0;
    std::string radial_basis_class;
    std::int32_t basis_size = 0;
    double mindist = 0.0;
    double maxdist = 0.0;
    double maxdist_sq = 0.0;
    double aux1 = 0.0;
    double aux2 = 0.0;
    double aux3 = 0.0;
    std::vector<Mlip4Recurrence> recurrence;
    std::vector<double> vdw_params;
    bool is_orth = false;
    std::map<Mlip4BasisFunction, std::unique_ptr<Mlip4CompiledBasis>> compiled_bases;
    std::vector<Mlip4BasisFunction> basis_functions;  // sorted, without repeats
    std::vector<Mlip4LeafRow> leaves;
    std::map<Mlip4LeafRow, std::int32_t> leaf_index;
    std::vector<Mlip4Node> nodes;
    std::vector<Mlip4AuxNode> aux_nodes;  // one per product node, in node order
    std::vector<std::int32_t> outputs;    // node of each feature, in feature order
    std::vector<bool> degenerate;         // one per product node
};

}  // namespace nimbrel
