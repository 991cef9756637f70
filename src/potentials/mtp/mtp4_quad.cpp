/*
 * Integrates moment-tensor contraction graphs over unit directions in quad-double arithmetic.
 * integrate_contraction copies its inputs, then integrate_expanded removes one contraction at a
 * time, branching over the three axes and raising both endpoints' exponents. Once no contraction
 * remains, it multiplies multi_integrate_sq over each run of equal adjacent labels.
 * multi_integrate_sq reduces each monomial's z power through reduce_z_powers, then enumerates one
 * reduced term per vertex.
 */
#include "potentials/mtp/mtp4_quad.hpp"

#include <utility>

namespace nimbrel {

// Recursion lowers c by 2 per step. For (0,0,2) it gives (0,0,0) with 1, (2,0,0) with -1 and
// (0,2,0) with -1; the memo returns a copy.
Mtp4ReducedMap reduce_z_powers(const Mtp4Triple& triple, std::map<Mtp4Triple, Mtp4ReducedMap>& memo) {
    const auto found = memo.find(triple);
    if (found != memo.end()) return found->second;
    const std::int32_t a = triple[0], b = triple[1], c = triple[2];
    Mtp4ReducedMap result;
    if (c <= 1) {
        result.emplace(triple, mtp4quad_from_double(1.0));
    } else {
        // z^2 = 1 - x^2 - y^2.
        const auto accumulate = [&](const Mtp4Triple& lower, bool negate) {
            for (const auto& [key, coefficient] : reduce_z_powers(lower, memo)) {
                Mtp4Quad& slot = result[key];
                slot = mtp4quad_add(slot, negate ? mtp4quad_neg(coefficient) : coefficient);
            }
        };
        accumulate({a, b, c - 2}, false);
        accumulate({a + 2, b, c - 2}, true);
        accumulate({a, b + 2, c - 2}, true);
    }
    memo[triple] = result;
    return result;
}

namespace {

struct GroupIntegral {
    std::vector<std::vector<std::pair<Mtp4Triple, Mtp4Quad>>> choices;  // per vertex, ascending keys
    std::map<Mtp4Triple, std::int32_t> chosen;                          // multiset of the current choice
    Mtp4Quad sum;

    // Depth-first over one term per vertex; weight is the product of the coefficients chosen so
    // far.
    void visit(std::size_t v, const Mtp4Quad& weight) {
        if (v == choices.size()) {
            Mtp4Quad contribution = weight;
            for (const auto& [triple, count] : chosen) {
                // Keys decremented back to zero stay in the map, so they are skipped rather than
                // counted as odd.
                if (count == 0) continue;
                if (count % 2 != 0) {
                    contribution = Mtp4Quad{};
                    break;
                }
                Mtp4Quad double_factorial = mtp4quad_from_double(1.0);
                // Pairings of an even count: count 4 gives 3 * 1 = 3, count 2 gives 1.
                for (std::int32_t m = count - 1; m >= 1; m -= 2) {
                    double_factorial = mtp4quad_mul_double(double_factorial, static_cast<double>(m));
                }
                contribution = mtp4quad_mul(contribution, double_factorial);
            }
            sum = mtp4quad_add(sum, contribution);
            return;
        }
        for (const auto& [triple, coefficient] : choices[v]) {
            std::int32_t& count = chosen[triple];
            ++count;
            visit(v + 1, mtp4quad_mul(weight, coefficient));
            --chosen[triple];
        }
    }
};

}  // namespace

Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Triple>& triples) {
    GroupIntegral group;
    std::map<Mtp4Triple, Mtp4ReducedMap> memo;
    for (const Mtp4Triple& t : triples) {
        const Mtp4ReducedMap reduced = reduce_z_powers(t, memo);
        group.choices.emplace_back(reduced.begin(), reduced.end());
    }
    group.visit(0, mtp4quad_from_double(1.0));
    return group.sum;
}

namespace {

// Edits values and triples in place and restores every change before returning, so one copy made
// by the caller serves the whole recursion.
Mtp4Quad integrate_expanded(std::int32_t n, std::vector<std::int32_t>& values,
                            std::vector<Mtp4Triple>& triples) {
    const auto at = [&](std::int32_t i, std::int32_t j) -> std::int32_t& {
        return values[static_cast<std::size_t>(n) + static_cast<std::size_t>(i) * n + j];
    };
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = i + 1; j < n; ++j) {
            // Only the upper triangle is read. The function returns after expanding the first
            // remaining contraction, and the recursion takes the others, so the cost is 3 to the
            // number of contractions.
            if (at(i, j) <= 0) continue;
            // One contraction: both ends point along the same direction.
            --at(i, j);
            --at(j, i);
            Mtp4Quad sum;
            for (int d = 0; d < 3; ++d) {
                ++triples[i][d];
                ++triples[j][d];
                sum = mtp4quad_add(sum, integrate_expanded(n, values, triples));
                --triples[i][d];
                --triples[j][d];
            }
            ++at(i, j);
            ++at(j, i);
            return sum;
        }
    }
    Mtp4Quad result = mtp4quad_from_double(1.0);
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t end = begin + 1;
        while (end < n && values[end] == values[begin]) ++end;
        const std::vector<Mtp4Triple> run(triples.begin() + begin, triples.begin() + end);
        result = mtp4quad_mul(result, multi_integrate_sq(run));
        begin = end;
    }
    return result;
}

}  // namespace

Mtp4Quad integrate_contraction(std::int32_t n, const std::vector<std::int32_t>& values,
                               const std::vector<Mtp4Triple>& triples) {
    // An empty graph integrates to 1.
    if (n < 1) return mtp4quad_from_double(1.0);
    std::vector<std::int32_t> graph = values;
    std::vector<Mtp4Triple> exponents = triples;
    return integrate_expanded(n, graph, exponents);
}

}  // namespace nimbrel
