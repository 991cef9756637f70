/*
 * Compiles MLIP-4 basis functions into a graph of nodes that eval_mlip4_node evaluates with
 * memoisation. A basis function is a small graph: the first n values are radial labels, followed
 * by an n by n matrix with ranks on the diagonal and contraction counts off it.
 * get_or_compile_basis_entry canonicalises graphs and splits each recursively into two parts,
 * memoised in state.compiled_bases. compile_mlip4_basis then runs in a fixed order: a size check,
 * leaf rows for single vertices, leaf and linear nodes, then product nodes appended after the
 * leaves. It finishes with optional screening and the scalar outputs.
 */
#include "potentials/mtp/mlip4_basis.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "potentials/mtp/mlip4_screening.hpp"

namespace nimbrel {

namespace {

std::int32_t entry(const Mlip4BasisFunction& g, std::int32_t i, std::int32_t j) {
    // Labels occupy values[0..n), and the matrix follows row-major from offset n.
    return g.values[static_cast<std::size_t>(g.n) + static_cast<std::size_t>(i) * g.n + j];
}

[[noreturn]] void fail_tensor_matrix() { fail("MLIP-4 basis function has an invalid tensor matrix"); }

// 3^k as a count of nodes or components, which carry 32-bit indices; a
// graph that would need more cannot be allocated.
std::int32_t pow3(std::int64_t k) {
    // Example: 3^19 = 1162261467 fits, but k = 20 gives 3486784401 > INT32_MAX and throws
    // std::length_error.
    std::int64_t r = 1;
    for (std::int64_t i = 0; i < k; ++i) {
        r *= 3;
        if (r > INT32_MAX) throw std::length_error("vector");
    }
    return static_cast<std::int32_t>(r);
}

std::int32_t checked_node_index(std::size_t count) {
    // Node indices are stored as int32, so a node list past INT32_MAX entries cannot be numbered.
    if (count > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("vector");
    return static_cast<std::int32_t>(count);
}

// Free indices of each vertex.
std::vector<std::int32_t> free_counts(const Mlip4BasisFunction& g) {
    // Free count is the rank minus the contractions to other vertices. Example: rank 3 with one
    // contraction each to two other vertices leaves 1 free index.
    std::vector<std::int32_t> f(static_cast<std::size_t>(g.n));
    for (std::int32_t i = 0; i < g.n; ++i) {
        std::int32_t free = entry(g, i, i);
        for (std::int32_t j = 0; j < g.n; ++j) {
            if (j != i) free -= entry(g, i, j);
        }
        f[i] = free;
    }
    return f;
}

// Order of the graph that `a` produces against the one `b` produces:
// labels first, then the matrix row by row.
bool produces_smaller(const Mlip4BasisFunction& g, const std::vector<std::int32_t>& a,
                      const std::vector<std::int32_t>& b) {
    // a[i] is the original vertex placed at position i. Equal results return false, so among ties
    // the earliest permutation kept stays best.
    const std::int32_t n = g.n;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t la = g.values[a[i]], lb = g.values[b[i]];
        if (la != lb) return la < lb;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
            const std::int32_t ea = entry(g, a[i], a[j]), eb = entry(g, b[i], b[j]);
            if (ea != eb) return ea < eb;
        }
    }
    return false;
}

// Builds the induced graph in the given vertex order. With all vertices in a new order it becomes
// a relabelling, which is how canonicalise_matrix uses it.
Mlip4BasisFunction sub_graph(const Mlip4BasisFunction& g, const std::vector<std::int32_t>& vertices) {
    Mlip4BasisFunction part;
    part.n = static_cast<std::int32_t>(vertices.size());
    part.values.reserve(vertices.size() * (vertices.size() + 1));
    for (const std::int32_t v : vertices) part.values.push_back(g.values[v]);
    for (const std::int32_t i : vertices) {
        for (const std::int32_t j : vertices) part.values.push_back(entry(g, i, j));
    }
    return part;
}

}  // namespace

std::int32_t mlip4_component_node(const Mlip4CompiledBasis& compiled, std::int32_t component) {
    // Multi-vertex components are stored one per component number, so the number indexes the table
    // directly.
    if (compiled.n != 1) return compiled.components[static_cast<std::size_t>(component)];
    // For a single vertex, values is {label, rank}, so values[1] is the rank.
    const std::int32_t rank = compiled.values[1];
    std::int32_t counts[3] = {0, 0, 0};
    // Each base-3 digit is an axis (0=x, 1=y, 2=z). The symmetric tensor depends only on the y and
    // z counts. Example: rank 2, component 5: the digits give one y and one z, so the slot is
    // 1*3+1 = 4.
    for (std::int32_t d = 0; d < rank; ++d) {
        ++counts[component % 3];
        component /= 3;
    }
    return compiled.components[static_cast<std::size_t>(counts[1]) * (rank + 1) + counts[2]];
}

std::int32_t mlip4_free_rank(const Mlip4BasisFunction& graph) {
    std::int32_t rank = 0;
    // Each contraction uses one index at each end, so each off-diagonal pair subtracts twice.
    // Example: two rank-2 vertices joined by 2 contractions give 4 - 4 = 0, a scalar.
    for (std::int32_t i = 0; i < graph.n; ++i) rank += entry(graph, i, i);
    for (std::int32_t i = 0; i < graph.n; ++i) {
        for (std::int32_t j = i + 1; j < graph.n; ++j) rank -= 2 * entry(graph, i, j);
    }
    return rank;
}

void check_mlip4_tensor_matrix(const Mlip4BasisFunction& graph) {
    const std::int32_t n = graph.n;
    // The vertex bound also bounds the n! loop in canonicalise_matrix and the 2^(n-1) split loop.
    if (n < 1 || n > kMlip4MaxVertices) fail_tensor_matrix();
    if (graph.values.size() != static_cast<std::size_t>(n) * (n + 1)) fail_tensor_matrix();
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t rank = entry(graph, i, i);
        if (rank > kMlip4MaxRank) fail_tensor_matrix();
        // The sum is accumulated in 64 bits, so many large entries cannot wrap past the rank.
        std::int64_t contractions = 0;
        for (std::int32_t j = 0; j < n; ++j) {
            if (j == i) continue;
            if (entry(graph, i, j) != entry(graph, j, i)) fail_tensor_matrix();
            contractions += entry(graph, i, j);
        }
        if (contractions > rank) fail_tensor_matrix();
    }
}

// Tries all n! orderings by brute force. Starting from the sorted identity, next_permutation
// visits every permutation once before returning false. Graphs equal up to vertex relabelling end
// up with the same canonical form, so they share one compiled_bases key. It returns best, where
// best[p] is the original vertex now at position p.
std::vector<std::int32_t> canonicalise_matrix(Mlip4BasisFunction& graph) {
    std::vector<std::int32_t> current(static_cast<std::size_t>(graph.n));
    std::iota(current.begin(), current.end(), 0);
    std::vector<std::int32_t> best = current;
    while (std::next_permutation(current.begin(), current.end())) {
        if (produces_smaller(graph, current, best)) best = current;
    }
    graph = sub_graph(graph, best);
    return best;
}

Mlip4Split split_basis_matrix(const Mlip4BasisFunction& graph,
                              const std::vector<std::int32_t>& assignment) {
    std::vector<std::int32_t> in_a, in_b;
    // Assignment 0 sends a vertex to part A, any other value to part B.
    for (std::int32_t i = 0; i < graph.n; ++i) (assignment[i] == 0 ? in_a : in_b).push_back(i);
    Mlip4Split s;
    s.part_a = sub_graph(graph, in_a);
    s.part_b = sub_graph(graph, in_b);
    const std::vector<std::int32_t> order_a = canonicalise_matrix(s.part_a);
    const std::vector<std::int32_t> order_b = canonicalise_matrix(s.part_b);
    s.vertex_order.reserve(static_cast<std::size_t>(graph.n));
    // vertex_order lists original vertices in canonical order, A's first, then B's.
    // compile_products relies on this to pair positions with graph vertices.
    for (const std::int32_t p : order_a) s.vertex_order.push_back(in_a[p]);
    for (const std::int32_t p : order_b) s.vertex_order.push_back(in_b[p]);
    return s;
}

const Mlip4CompiledBasis& get_or_compile_basis_entry(NativeMtp4State& state,
                                                     const Mlip4BasisFunction& graph) {
    const auto found = state.compiled_bases.find(graph);
    if (found != state.compiled_bases.end()) return *found->second;
    const std::int32_t n = graph.n;
    // Checked before check_mlip4_tensor_matrix, because max_element over an empty label range
    // would dereference the end.
    if (n < 1) throw std::length_error("vector");
    check_mlip4_tensor_matrix(graph);

    // Owning the entry through a unique_ptr keeps the reference compiled, and the part pointers
    // into other entries, valid while later insertions reorganise the container.
    auto owned = std::make_unique<Mlip4CompiledBasis>();
    Mlip4CompiledBasis& compiled = *owned;
    compiled.n = n;
    compiled.values = graph.values;
    const std::int32_t largest = *std::max_element(graph.values.begin(), graph.values.begin() + n);
    // A label of INT32_MAX would leave no 32-bit radial-function count.
    const std::int32_t needed = checked_int32(static_cast<std::int64_t>(largest) + 1);
    // Inserted before recursing so the memo holds this graph; the parts are strictly smaller, so
    // recursion cannot return here.
    state.compiled_bases.emplace(graph, std::move(owned));
    state.radial_funcs_count = std::max(state.radial_funcs_count, needed);
    if (n == 1) return compiled;

    // Vertex 0 stays in part A: an assignment and its complement give the
    // same parts with their roles swapped.
    std::vector<std::int32_t> assignment(static_cast<std::size_t>(n));
    Mlip4Split chosen;
    std::vector<std::int32_t> chosen_assignment;
    std::int64_t chosen_score = -1;
    int chosen_known = -1;
    // Bits run from 1 to 2^(n-1)-1. Vertex i reads bit n-1-i, so vertex 0 always gets 0, and bits
    // = 0, which would leave B empty, is skipped. Example n = 3: assignments {0,0,1}, {0,1,0},
    // {0,1,1}.
    const std::uint32_t last = (1u << (n - 1)) - 1;
    for (std::uint32_t bits = 1; bits <= last; ++bits) {
        for (std::int32_t i = 0; i < n; ++i)
            assignment[i] = static_cast<std::int32_t>((bits >> (n - 1 - i)) & 1u);
        // Score is the number of contractions crossing the split; each one multiplies the
        // product's term count by 3.
        std::int64_t score = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t j = i + 1; j < n; ++j) {
                if (assignment[i] != assignment[j]) score += entry(graph, i, j);
            }
        }
        Mlip4Split split = split_basis_matrix(graph, assignment);
        // count() is evaluated before the recursion below, so only parts compiled by earlier basis
        // functions raise known.
        const int known = static_cast<int>(state.compiled_bases.count(split.part_a)) +
                          static_cast<int>(state.compiled_bases.count(split.part_b));
        // Fewest crossings first; among equals prefer parts already compiled.
        if (chosen_score < 0 || score < chosen_score || (score == chosen_score && known > chosen_known)) {
            chosen = std::move(split);
            chosen_assignment = assignment;
            chosen_score = score;
            chosen_known = known;
        }
    }
    // split is kept so check_mlip4_basis_size can recount the crossings.
    compiled.split = chosen_assignment;
    compiled.vertex_order = chosen.vertex_order;
    compiled.part_a = &get_or_compile_basis_entry(state, chosen.part_a);
    compiled.part_b = &get_or_compile_basis_entry(state, chosen.part_b);
    return compiled;
}

namespace {

// Smallest component number with a zeros, b ones and c twos among its digits:
// the digits in ascending order, most significant first.
std::int64_t first_component_with(std::int32_t b, std::int32_t c) {
    // Zeros are the leading digits and add nothing. Example: b = 1, c = 2 gives digits 1,2,2, so k
    // = ((1)*3+2)*3+2 = 17.
    std::int64_t k = 0;
    for (std::int32_t i = 0; i < b; ++i) k = k * 3 + 1;
    for (std::int32_t i = 0; i < c; ++i) k = k * 3 + 2;
    return k;
}

// A vertex of rank v has 3^v components but only (v + 1)(v + 2)/2 distinct
// ones, since its moment tensor is symmetric. Each distinct component gets
// its leaf row in the order in which the component numbers first reach it,
// so rows and leaf indices come out as a walk over all 3^v numbers would
// give them.
void compile_leaves(NativeMtp4State& state) {
    // Single-vertex entries with different ranks produce rows with different a + b + c, so a row
    // is shared only between entries with the same label and rank.
    for (auto& [key, compiled] : state.compiled_bases) {
        if (compiled->n != 1) continue;
        const std::int32_t label = compiled->values[0];
        const std::int32_t rank = compiled->values[1];
        std::vector<std::pair<std::int64_t, std::array<std::int32_t, 2>>> distinct;
        for (std::int32_t b = 0; b <= rank; ++b) {
            for (std::int32_t c = 0; b + c <= rank; ++c)
                distinct.push_back({first_component_with(b, c), {b, c}});
        }
        std::sort(distinct.begin(), distinct.end());
        // The table is (rank+1)^2 slots indexed b*(rank+1)+c. Slots with b + c > rank stay -1 and
        // are never reached.
        compiled->components.assign(static_cast<std::size_t>(rank + 1) * (rank + 1), -1);
        for (const auto& [first, bc] : distinct) {
            const auto [b, c] = bc;
            const Mlip4LeafRow row{label, rank - b - c, b, c};
            auto [it, inserted] = state.leaf_index.try_emplace(row, 0);
            if (inserted) {
                it->second = checked_node_index(state.leaves.size());
                state.leaves.push_back(row);
            }
            compiled->components[static_cast<std::size_t>(b) * (rank + 1) + c] = it->second;
        }
    }
}

// Throws std::out_of_range when the requested row was never created by compile_leaves.
std::int32_t leaf_at(const NativeMtp4State& state, const Mlip4LeafRow& row) {
    const auto it = state.leaf_index.find(row);
    if (it == state.leaf_index.end()) throw std::out_of_range("map::at:  key not found");
    return it->second;
}

void compile_leaf_nodes(NativeMtp4State& state) {
    // Replaces any earlier nodes with one node per leaf at the same index, so the leaf indices
    // stored in components are also node indices. It must run before compile_products appends.
    state.nodes.assign(state.leaves.size(), Mlip4Node{});
    for (std::size_t i = 0; i < state.leaves.size(); ++i) {
        const auto [mu, a, b, c] = state.leaves[i];
        Mlip4Node& node = state.nodes[i];
        // Example: row (mu, 0, 0, 2) becomes leaf(mu,0,0,0) - leaf(mu,2,0,0) - leaf(mu,0,2,0). A
        // child with c >= 2 is itself linear and resolves recursively at evaluation.
        if (c >= 2) {
            // z^2 = 1 - x^2 - y^2: no moment with a z power above 1 is summed.
            node.kind = kMlip4LinearNode;
            node.leaf = -1;
            node.linear_terms = {{leaf_at(state, {mu, a, b, c - 2}), 1.0},
                                 {leaf_at(state, {mu, a + 2, b, c - 2}), -1.0},
                                 {leaf_at(state, {mu, a, b + 2, c - 2}), -1.0}};
        } else {
            node.kind = kMlip4LeafNode;
            node.leaf = static_cast<std::int32_t>(i);
        }
    }
}

// One index of a part's free-index list: a free index of the whole graph or
// a crossing between the two parts.
struct PartIndex {
    // True when index refers to a crossing direction, false when it refers to a free direction of
    // the whole graph.
    bool crossing;
    std::int32_t index;
};

void compile_products(NativeMtp4State& state) {
    // For each multi-vertex graph there is one product node per component number of its r free
    // indices. Each sums over all 3^s directions of the s crossings, taking the product of part
    // A's node and part B's node. Example: two rank-1 vertices contracted once give r = 0, s = 1,
    // and a single node x*x + y*y + z*z.
    for (auto& [key, compiled] : state.compiled_bases) {
        if (compiled->n == 1) continue;
        const Mlip4BasisFunction graph{compiled->n, compiled->values};
        const Mlip4CompiledBasis& part_a = *compiled->part_a;
        const Mlip4CompiledBasis& part_b = *compiled->part_b;
        const std::int32_t n_a = part_a.n, n_b = part_b.n;
        const std::vector<std::int32_t>& order = compiled->vertex_order;
        const std::vector<std::int32_t> free = free_counts(graph);
        std::vector<std::int32_t> free_start(static_cast<std::size_t>(graph.n) + 1, 0);
        // Free indices are numbered by vertex in the graph's own order. Example: free counts {1,
        // 0, 2} give starts {0, 1, 1, 3} and r = 3.
        for (std::int32_t i = 0; i < graph.n; ++i) free_start[i + 1] = free_start[i] + free[i];
        const std::int32_t r = free_start[graph.n];

        // Crossings in (position in A, position in B) order.
        std::vector<std::vector<std::int32_t>> crossings_of_a(static_cast<std::size_t>(n_a));
        // Crossing s is shared by one position in A and one in B, so both parts read the same
        // direction digit for it.
        std::vector<std::vector<std::int32_t>> crossings_of_b(static_cast<std::size_t>(n_b));
        std::int32_t s = 0;
        for (std::int32_t p = 0; p < n_a; ++p) {
            for (std::int32_t q = 0; q < n_b; ++q) {
                const std::int32_t count = entry(graph, order[p], order[n_a + q]);
                for (std::int32_t k = 0; k < count; ++k, ++s) {
                    crossings_of_a[p].push_back(s);
                    crossings_of_b[q].push_back(s);
                }
            }
        }
        // Lists a part's indices in its canonical vertex order, each vertex's free indices before
        // its crossings, so the list yields that part's component number.
        const auto index_list = [&](std::int32_t first, std::int32_t count,
                                    const std::vector<std::vector<std::int32_t>>& crossings) {
            std::vector<PartIndex> list;
            for (std::int32_t p = 0; p < count; ++p) {
                const std::int32_t x = order[first + p];
                for (std::int32_t k = free_start[x]; k < free_start[x + 1]; ++k) list.push_back({false, k});
                for (const std::int32_t c : crossings[p]) list.push_back({true, c});
            }
            return list;
        };
        const std::vector<PartIndex> list_a = index_list(0, n_a, crossings_of_a);
        const std::vector<PartIndex> list_b = index_list(n_a, n_b, crossings_of_b);
        // Only the lengths are checked; a mismatch means the split and the parts disagree, and it
        // is raised as std::logic_error.
        if (list_a.size() != static_cast<std::size_t>(mlip4_free_rank({part_a.n, part_a.values})) ||
            list_b.size() != static_cast<std::size_t>(mlip4_free_rank({part_b.n, part_b.values}))) {
            throw std::logic_error("MLIP-4 basis parts do not match their graph");
        }

        const std::int32_t components = pow3(r);
        // Both are at most INT32_MAX, or pow3 throws; check_mlip4_basis_size has already capped
        // the totals.
        const std::int32_t assignments = pow3(s);
        compiled->components.reserve(static_cast<std::size_t>(components));
        std::vector<std::int32_t> free_dir(static_cast<std::size_t>(r));
        std::vector<std::int32_t> cross_dir(static_cast<std::size_t>(s));
        // The most significant digit goes to index 0. Example: 5 with two digits gives {1, 2},
        // matching the order component_of reads back.
        const auto digits_of = [](std::int32_t number, std::vector<std::int32_t>& digits) {
            for (std::size_t k = digits.size(); k-- > 0;) {
                digits[k] = number % 3;
                number /= 3;
            }
        };
        const auto component_of = [&](const std::vector<PartIndex>& list) {
            std::int32_t number = 0;
            for (const PartIndex& idx : list)
                number = number * 3 + (idx.crossing ? cross_dir : free_dir)[idx.index];
            return number;
        };
        // A single vertex's leaf follows from how many of its indices point
        // along y and along z, which is what mlip4_component_node reads
        // from the component number, counted here without forming it.
        const auto node_of = [&](const Mlip4CompiledBasis& part, const std::vector<PartIndex>& list) {
            if (part.n != 1) return part.components[static_cast<std::size_t>(component_of(list))];
            std::int32_t counts[3] = {0, 0, 0};
            for (const PartIndex& idx : list) ++counts[(idx.crossing ? cross_dir : free_dir)[idx.index]];
            const std::size_t rank = list.size();
            return part.components[static_cast<std::size_t>(counts[1]) * (rank + 1) + counts[2]];
        };
        // Nodes are pushed in component order onto an empty table, so components[c] is the node
        // for component c, the layout mlip4_component_node reads.
        for (std::int32_t c = 0; c < components; ++c) {
            digits_of(c, free_dir);
            Mlip4Node node;
            node.kind = kMlip4ProductNode;
            node.leaf = -1;
            node.product_terms.reserve(static_cast<std::size_t>(assignments));
            for (std::int32_t t = 0; t < assignments; ++t) {
                digits_of(t, cross_dir);
                // Every term has multiplicity 1; terms that repeat a pair are not merged here.
                node.product_terms.push_back({node_of(part_a, list_a), node_of(part_b, list_b), 1});
            }
            const std::int32_t index = checked_node_index(state.nodes.size());
            state.nodes.push_back(std::move(node));
            // aux_nodes stays parallel to the product nodes, recording each one's graph and free
            // directions.
            state.aux_nodes.push_back({compiled->n, compiled->values, free_dir});
            compiled->components.push_back(index);
        }
    }
}

}  // namespace

void check_mlip4_basis_size(const NativeMtp4State& state) {
    // Counted in 64 bits with every exponent capped, so that no sum wraps.
    const auto capped_pow3 = [](std::int64_t k) -> std::int64_t {
        // Multiplication stops once r exceeds kMlip4MaxProductTerms, so r is at most three times
        // that limit. A sum then exceeds the limit without wrapping.
        std::int64_t r = 1;
        for (std::int64_t i = 0; i < k && r <= kMlip4MaxProductTerms; ++i) r *= 3;
        return r;
    };
    std::int64_t nodes = 0, terms = 0;
    // Reads split, so every basis must already have been compiled with get_or_compile_basis_entry.
    // Totals are checked after each graph, before anything is allocated.
    for (const auto& [key, compiled] : state.compiled_bases) {
        if (compiled->n == 1) continue;
        const Mlip4BasisFunction graph{compiled->n, compiled->values};
        std::int64_t crossings = 0;
        for (std::int32_t i = 0; i < graph.n; ++i) {
            for (std::int32_t j = i + 1; j < graph.n; ++j) {
                if (compiled->split[i] != compiled->split[j]) crossings += entry(graph, i, j);
            }
        }
        const std::int64_t rank = mlip4_free_rank(graph);
        nodes += capped_pow3(rank);
        terms += capped_pow3(rank + crossings);
        if (nodes > kMlip4MaxProductNodes || terms > kMlip4MaxProductTerms)
            fail("MLIP-4 descriptor basis is too large to compile");
    }
}

void compile_mlip4_basis(NativeMtp4State& state) {
    // The size check runs first so an oversized basis fails before any node is built. The order of
    // the next three calls is fixed: leaf nodes must exist before products are appended after
    // them.
    check_mlip4_basis_size(state);
    compile_leaves(state);
    compile_leaf_nodes(state);
    compile_products(state);
    const std::size_t leaf_count = state.leaves.size();
    const std::size_t product_count = state.nodes.size() - leaf_count;
    // degenerate covers only product nodes, indexed by node index minus leaf_count.
    state.degenerate.assign(product_count, false);
    if (state.is_orth && product_count > 0) screen_mlip4_product_nodes(state);
    // Only scalar functions (free rank 0) give outputs, read from component 0. at() throws if a
    // function was never compiled. A function listed twice adds its node twice.
    for (const Mlip4BasisFunction& function : state.basis_functions) {
        if (mlip4_free_rank(function) != 0) continue;
        const std::int32_t node = mlip4_component_node(*state.compiled_bases.at(function), 0);
        const std::size_t index = static_cast<std::size_t>(node);
        // Leaves are never skipped; only product nodes flagged by screening are.
        if (index >= leaf_count && state.degenerate[index - leaf_count]) continue;
        state.outputs.push_back(node);
    }
}

double eval_mlip4_node(const NativeMtp4State& state, std::int32_t node, const double* leaf_values,
                       double* node_values, unsigned char* computed) {
    // computed and node_values are indexed by node and must cover every node, with computed zeroed
    // by the caller. Shared children are then evaluated once per pass.
    if (computed[node] != 0) return node_values[node];
    const Mlip4Node& record = state.nodes[static_cast<std::size_t>(node)];
    double value = 0.0;
    // Linear children may themselves be linear, so the recursion reaches only leaves in the end.
    if (record.kind == kMlip4LinearNode) {
        for (const Mlip4LinearTerm& term : record.linear_terms) {
            value += term.coefficient *
                     eval_mlip4_node(state, term.child, leaf_values, node_values, computed);
        }
    } else if (record.kind == kMlip4LeafNode) {
        // leaf_values is indexed by leaf row, not by node.
        value = leaf_values[record.leaf];
    } else {
        for (const Mlip4ProductTerm& term : record.product_terms) {
            const double a = eval_mlip4_node(state, term.child_a, leaf_values, node_values, computed);
            const double b = eval_mlip4_node(state, term.child_b, leaf_values, node_values, computed);
            value += b * (a * static_cast<double>(term.multiplicity));
        }
    }
    computed[node] = 1;
    node_values[node] = value;
    return value;
}

}  // namespace nimbrel
