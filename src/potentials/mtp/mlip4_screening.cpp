#include "potentials/mtp/mlip4_screening.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

#include "core/checked.hpp"

namespace nimbrel {

namespace {

std::int32_t entry(const Mlip4AuxNode& g, std::int32_t i, std::int32_t j) {
    return g.values[static_cast<std::size_t>(g.n) + static_cast<std::size_t>(i) * g.n + j];
}

struct LabelTally {
    std::int64_t p_count = 0, q_count = 0;
    std::int64_t even = 0, odd = 0;  // vertices of both graphs by rank parity
    std::int64_t rank_sum = 0;
};

}  // namespace

Mtp4Quad mlip4_gram_entry(const Mlip4AuxNode& p, const Mlip4AuxNode& q) {
    std::map<std::int32_t, LabelTally> tally;
    const auto count = [&](const Mlip4AuxNode& g, bool is_p) {
        for (std::int32_t i = 0; i < g.n; ++i) {
            const std::int32_t label = g.values[i];
            const std::int32_t rank = entry(g, i, i);
            LabelTally& t = tally[label];
            ++(is_p ? t.p_count : t.q_count);
            ++(rank % 2 == 0 ? t.even : t.odd);
            t.rank_sum += rank;
        }
    };
    count(p, true);
    count(q, false);
    // Both pre-screens find integrands that vanish by symmetry without
    // expanding them.
    for (const auto& [label, t] : tally) {
        if (t.p_count != t.q_count) return Mtp4Quad{};
    }
    for (const auto& [label, t] : tally) {
        if (t.even % 2 != 0 || t.odd % 2 != 0) return Mtp4Quad{};
    }

    // Most frequent labels first, so that the groups of the integral come
    // in a fixed order whatever the labels were. Labels that occur in
    // neither graph would sort after every label that does and take no
    // part, so only the labels present are ranked.
    using Key = std::tuple<std::int64_t, std::int64_t, std::int32_t>;
    std::vector<Key> keys;
    keys.reserve(tally.size());
    for (const auto& [label, t] : tally) keys.emplace_back(-(t.p_count + t.q_count), -t.rank_sum, label);
    std::stable_sort(keys.begin(), keys.end());
    std::map<std::int32_t, std::int32_t> relabel;
    for (std::size_t k = 0; k < keys.size(); ++k)
        relabel[std::get<2>(keys[k])] = static_cast<std::int32_t>(k);

    // Joined graph, P's vertices then Q's, with their exponent triples.
    const std::int32_t n = p.n + q.n;
    std::vector<std::int32_t> labels, ranks;
    std::vector<Mtp4Triple> triples;
    std::vector<std::int32_t> joined(static_cast<std::size_t>(n) * n, 0);
    std::int32_t offset = 0;
    for (const Mlip4AuxNode* g : {&p, &q}) {
        std::size_t next_direction = 0;
        for (std::int32_t i = 0; i < g->n; ++i) {
            labels.push_back(relabel.at(g->values[i]));
            ranks.push_back(entry(*g, i, i));
            std::int32_t free = entry(*g, i, i);
            for (std::int32_t j = 0; j < g->n; ++j) {
                joined[static_cast<std::size_t>(offset + i) * n + offset + j] = entry(*g, i, j);
                if (j != i) free -= entry(*g, i, j);
            }
            Mtp4Triple triple{0, 0, 0};
            for (std::int32_t k = 0; k < free; ++k) ++triple[g->directions[next_direction++]];
            triples.push_back(triple);
        }
        offset += g->n;
    }
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return std::make_pair(labels[a], ranks[a]) < std::make_pair(labels[b], ranks[b]);
    });
    std::vector<std::int32_t> values;
    values.reserve(static_cast<std::size_t>(n) * (n + 1));
    std::vector<Mtp4Triple> ordered_triples;
    for (const std::int32_t v : order) {
        values.push_back(labels[v]);
        ordered_triples.push_back(triples[v]);
    }
    for (const std::int32_t i : order) {
        for (const std::int32_t j : order) values.push_back(joined[static_cast<std::size_t>(i) * n + j]);
    }
    return integrate_contraction(n, values, ordered_triples);
}

void screen_mlip4_product_nodes(NativeMtp4State& state) {
    const std::int64_t m = static_cast<std::int64_t>(state.aux_nodes.size());
    // L is lower triangular: row p holds columns 0 ... p - 1.
    const auto row_start = [](std::int64_t p) { return p * (p - 1) / 2; };
    std::vector<Mtp4Quad> lower(static_cast<std::size_t>(checked_mul(m, m - 1) / 2));
    std::vector<Mtp4Quad> pivots(static_cast<std::size_t>(m));
    const auto l = [&](std::int64_t p, std::int64_t k) -> Mtp4Quad& {
        return lower[static_cast<std::size_t>(row_start(p) + k)];
    };
    for (std::int64_t p = 0; p < m; ++p) {
        for (std::int64_t q = 0; q <= p; ++q) {
            Mtp4Quad v = mlip4_gram_entry(state.aux_nodes[p], state.aux_nodes[q]);
            for (std::int64_t k = 0; k < q; ++k) {
                const Mtp4Quad& lqk = q == p ? l(p, k) : l(q, k);
                v = mtp4quad_sub(v, mtp4quad_mul(mtp4quad_mul(l(p, k), lqk), pivots[k]));
            }
            if (q == p) {
                pivots[p] = v;
            } else if (mtp4quad_greater(mtp4quad_abs(pivots[q]), kMlip4PivotFloor)) {
                l(p, q) = mtp4quad_div(v, pivots[q]);
            } else {
                l(p, q) = Mtp4Quad{};
            }
        }
    }
    for (std::int64_t k = 0; k < m; ++k) {
        state.degenerate[static_cast<std::size_t>(k)] = mtp4quad_less(mtp4quad_abs(pivots[k]),
                                                                      kMlip4DegenerateBelow);
    }
}

}  // namespace nimbrel
