#include "potentials/mtp/mlip4_screening.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/simd.hpp"
#include "potentials/mtp/mlip4_basis.hpp"

namespace nimbrel {

namespace {

[[noreturn]] void fail_too_large() { fail("MLIP-4 basis is too large for is_orth dependency screening"); }

std::int32_t entry(const Mlip4AuxNode& g, std::int32_t i, std::int32_t j) {
    return g.values[static_cast<std::size_t>(g.n) + static_cast<std::size_t>(i) * g.n + j];
}

struct LabelTally {
    std::int64_t p_count = 0, q_count = 0;
    std::int64_t even = 0, odd = 0;  // vertices of both graphs by rank parity
    std::int64_t rank_sum = 0;
};

// Tally of both graphs by label, and whether the two pre-screens let the
// integral through (false: it vanishes by symmetry).
bool passes_prescreens(const Mlip4AuxNode& p, const Mlip4AuxNode& q,
                       std::map<std::int32_t, LabelTally>& tally) {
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
        if (t.p_count != t.q_count) return false;
    }
    for (const auto& [label, t] : tally) {
        if (t.even % 2 != 0 || t.odd % 2 != 0) return false;
    }
    return true;
}

}  // namespace

Mtp4Quad mlip4_gram_entry(const Mlip4AuxNode& p, const Mlip4AuxNode& q) {
    std::map<std::int32_t, LabelTally> tally;
    if (!passes_prescreens(p, q, tally)) return Mtp4Quad{};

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

namespace {

// ---------------------------------------------------------------------------
// Exact evaluation from distinct terms.
//
// mlip4_gram_entry sums, over the 3^C direction assignments of the joined
// graph's contractions, the product over its label groups of
// multi_integrate_sq, itself a sum over every choice of one reduced monomial
// per vertex. In exact arithmetic that is
//   sum over assignments of prod over groups of E[prod_v <rho(t_v), X>],
// X independent standard normals indexed by reduced monomials, rho(t) the
// integer coefficients of the reduced monomial of triple t. By Isserlis'
// rule the expectation is the hafnian of K(t_u, t_v) = <rho(t_u), rho(t_v)>,
// and it depends on each group's triples only as a multiset. Assignments
// that give every vertex the same triples add the same term: the c
// contractions of one vertex pair contribute only the counts (nx, ny, nz)
// of their directions, c! / (nx! ny! nz!) assignments each, and P's and Q's
// assignments are independent. So the integral is
//   sum over states sP of P, sQ of Q of w(sP) w(sQ) prod_g haf_K(sP_g + sQ_g),
// a few thousand terms where the expansion has millions.
//
// It equals the quad-double result bit for bit when every partial result
// there is an integer of magnitude below 2^53: then every error-free
// transform has a zero error, every operation is exact and the order of
// the sum cannot change it. The partial results are bounded by
//  - the sum of |terms| at any level: at most the same state sum with |rho|
//    (no cancellation) and each group factor raised to at least 1, which
//    also bounds the running products of group factors;
//  - a running weight W times double factorials inside multi_integrate_sq:
//    at most prod_v max|rho| over triples of the vertex's degree, times
//    (k - 1)!! for a group of k vertices;
//  - the reduced coefficients themselves, at most 3^9 for degree 19.
// Both bounds are computed exactly (overflow-checked 128-bit integers).
// ---------------------------------------------------------------------------

using Wide = __int128;
constexpr Wide kExactBelow = Wide{1} << 53;
constexpr std::int32_t kMaxExactRank = 19;

bool mul_checked(Wide a, Wide b, Wide& r) { return !__builtin_mul_overflow(a, b, &r); }
bool add_checked(Wide a, Wide b, Wide& r) { return !__builtin_add_overflow(a, b, &r); }

// (a, b, c) with a + b + c <= 19 in 16 bits.
std::uint16_t triple_code(std::int32_t a, std::int32_t b, std::int32_t c) {
    return static_cast<std::uint16_t>((a * 20 + b) * 20 + c);
}

struct ReducedTerms {
    std::vector<std::pair<std::uint16_t, std::int64_t>> terms;  // ascending code
    std::int64_t max_abs = 0;
};

// The vertex states of a node: per label group, the sorted triple ids (of
// the ExactGram's table) of its vertices, groups in ascending label order,
// with the number of direction assignments that give it.
struct NodeProfile {
    bool bounded = true;
    std::vector<std::int32_t> group_sizes;
    std::vector<std::int32_t> ranks;  // by group, in the order of the states' groups
    std::vector<std::pair<std::vector<std::uint16_t>, Wide>> states;
    std::int64_t contractions = 0;
};

struct HafnianValue {
    Wide value = 0, bound = 0;
    bool exact = true;
};

// Bytes a std::map or heap block costs beyond what it stores: its node
// links and the allocator's header, rounded up generously.
constexpr std::int64_t kNodeBytes = 64;

std::int64_t heap_bytes(std::int64_t payload) { return payload == 0 ? 0 : kNodeBytes + payload; }

struct ExactGram {
    // Working memory is metered apart from the work, which charges some
    // stored structures far less than they weigh: every structure that
    // grows with the basis is charged its size before it grows.
    std::int64_t held = 0;
    void hold(std::int64_t bytes) {
        held = checked_add(held, bytes);
        if (held > kMlip4ScreeningMemory) fail_too_large();
    }
    void release(std::int64_t bytes) { held -= bytes; }

    std::map<std::uint16_t, ReducedTerms> reduced;
    // Hafnians by their sorted triple ids, in one flat open-addressing table:
    // the state sums look one up per pair of states.
    struct HafnianSlot {
        std::uint64_t hash = 0;
        std::int32_t size = -1;  // -1: empty
        std::array<std::uint16_t, 16> codes{};
        HafnianValue value;
    };
    std::vector<HafnianSlot> slots = std::vector<HafnianSlot>(kFirstSlots);
    static constexpr std::size_t kFirstSlots = 1024;
    ExactGram() { hold(static_cast<std::int64_t>(kFirstSlots * sizeof(HafnianSlot))); }
    std::size_t used = 0;
    std::int64_t work = 0;
    // Work past which the screening is refused. The state walks and state
    // sums test it as they go: either can cost many times the budget
    // before it returns, and once past it the potential is refused anyway.
    std::int64_t work_limit = std::numeric_limits<std::int64_t>::max();
    void check_work() const {
        if (work > work_limit) fail_too_large();
    }
    std::int64_t matching_cost = 1;                  // work per pairing step of a hafnian
    std::vector<std::int64_t> most_abs, most_terms;  // by degree, once computed

    // Largest |coefficient| and largest term count of the reduced
    // monomials of one degree.
    void degree_maxima(std::int32_t r) {
        if (most_abs.empty()) {
            most_abs.assign(kMaxExactRank + 1, -1);
            most_terms.assign(kMaxExactRank + 1, -1);
        }
        if (most_abs[r] >= 0) return;
        most_abs[r] = 0;
        most_terms[r] = 0;
        for (std::int32_t a = 0; a <= r; ++a) {
            for (std::int32_t b = 0; a + b <= r; ++b) {
                const ReducedTerms& t = reduce(triple_code(a, b, r - a - b));
                most_abs[r] = std::max(most_abs[r], t.max_abs);
                most_terms[r] = std::max(most_terms[r], static_cast<std::int64_t>(t.terms.size()));
            }
        }
    }

    const ReducedTerms& reduce(std::uint16_t code) {
        const auto found = reduced.find(code);
        if (found != reduced.end()) return found->second;
        const std::int32_t a = code / 400, b = (code / 20) % 20, c = code % 20;
        std::map<std::uint16_t, std::int64_t> sum;
        if (c <= 1) {
            sum[code] = 1;
        } else {
            // z^2 = 1 - x^2 - y^2, as reduce_z_powers does it.
            for (const auto& [key, w] : reduce(triple_code(a, b, c - 2)).terms) sum[key] += w;
            for (const auto& [key, w] : reduce(triple_code(a + 2, b, c - 2)).terms) sum[key] -= w;
            for (const auto& [key, w] : reduce(triple_code(a, b + 2, c - 2)).terms) sum[key] -= w;
        }
        hold(heap_bytes(static_cast<std::int64_t>(sum.size() * (kNodeBytes + 16))));
        hold(heap_bytes(
                 static_cast<std::int64_t>(sum.size() * sizeof(std::pair<std::uint16_t, std::int64_t>))) +
             kNodeBytes + static_cast<std::int64_t>(sizeof(ReducedTerms)));
        release(heap_bytes(static_cast<std::int64_t>(sum.size() * (kNodeBytes + 16))));
        ReducedTerms r;
        for (const auto& [key, w] : sum) {
            // reduce_z_powers keeps a key once it has been added to, even
            // when its coefficient cancels to zero; a zero adds nothing here.
            if (w == 0) continue;
            r.terms.emplace_back(key, w);
            r.max_abs = std::max(r.max_abs, w < 0 ? -w : w);
        }
        work += static_cast<std::int64_t>(r.terms.size());
        return reduced.emplace(code, std::move(r)).first->second;
    }

    // K by triple ids in a triangular table, row by the larger id: at most
    // 1540 triples of degree up to 19 exist, and a K entry fits 64 bits
    // (at most 55 terms of coefficients up to 1680).
    struct KernelEntry {
        std::int64_t value = 0, bound = 0;
        bool known = false;
    };
    std::vector<std::int32_t> id_of_code = std::vector<std::int32_t>(8000, -1);
    std::vector<std::uint16_t> code_of_id;
    std::vector<std::vector<KernelEntry>> kernel_rows;

    std::size_t id_of(std::uint16_t code) {
        std::int32_t& id = id_of_code[code];
        if (id < 0) {
            // The row, and room for the list of rows to double.
            hold(heap_bytes(static_cast<std::int64_t>((code_of_id.size() + 1) * sizeof(KernelEntry))) +
                 3 * static_cast<std::int64_t>(sizeof(std::vector<KernelEntry>) + sizeof(std::uint16_t)));
            id = static_cast<std::int32_t>(code_of_id.size());
            code_of_id.push_back(code);
            kernel_rows.emplace_back(code_of_id.size());
        }
        return static_cast<std::size_t>(id);
    }

    // K of two triples by their ids, and the same with |rho|.
    const KernelEntry& k_entry(std::size_t a, std::size_t b) {
        if (a < b) std::swap(a, b);
        KernelEntry& slot = kernel_rows[a][b];
        if (slot.known) return slot;
        const ReducedTerms& x = reduce(code_of_id[a]);
        const ReducedTerms& y = reduce(code_of_id[b]);
        std::size_t i = 0, j = 0;
        while (i < x.terms.size() && j < y.terms.size()) {
            if (x.terms[i].first < y.terms[j].first) {
                ++i;
            } else if (y.terms[j].first < x.terms[i].first) {
                ++j;
            } else {
                const std::int64_t p = x.terms[i].second, q = y.terms[j].second;
                slot.value += p * q;
                slot.bound += (p < 0 ? -p : p) * (q < 0 ? -q : q);
                ++i;
                ++j;
            }
        }
        work += static_cast<std::int64_t>(x.terms.size() + y.terms.size());
        slot.known = true;
        return slot;
    }

    static std::uint64_t hash_of(const std::uint16_t* codes, std::size_t k) {
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ k;
        for (std::size_t i = 0; i < k; ++i) {
            h = (h ^ codes[i]) * 0xff51afd7ed558ccdull;
            h ^= h >> 29;
        }
        return h;
    }

    HafnianSlot& slot_for(const std::uint16_t* codes, std::size_t k, std::uint64_t hash) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            HafnianSlot& slot = slots[at];
            if (slot.size < 0) return slot;
            if (slot.hash == hash && slot.size == static_cast<std::int32_t>(k) &&
                std::equal(codes, codes + k, slot.codes.begin()))
                return slot;
        }
    }

    // Hafnian of K over triple ids (sorted, at most 16), with the same
    // recursion for the bound.
    HafnianValue hafnian(const std::uint16_t* codes, std::size_t k) {
        // At most 5!! = 15 matchings: cheaper than a lookup.
        // The caller charges one unit for it.
        if (k % 2 == 0 && k <= 6) {
            matching_cost = 0;
            const HafnianValue h = hafnian_of(codes, (std::uint32_t{1} << k) - 1, nullptr, nullptr);
            matching_cost = 1;
            return h;
        }
        const std::uint64_t hash = hash_of(codes, k);
        {
            const HafnianSlot& slot = slot_for(codes, k, hash);
            if (slot.size >= 0) return slot.value;
        }
        HafnianValue h;
        if (k % 2 != 0) {
            h.value = 0;
            h.bound = 0;
        } else if (k <= 10) {
            // At most 9!! = 945 matchings: no memo needed.
            h = hafnian_of(codes, (std::uint32_t{1} << k) - 1, nullptr, nullptr);
        } else {
            // Subsets reached by always pairing the lowest remaining vertex.
            const std::uint32_t full = (std::uint32_t{1} << k) - 1;
            work += static_cast<std::int64_t>(full) / 4;  // clearing the memo
            const std::int64_t memo_bytes = (static_cast<std::int64_t>(full) + 1) *
                                            static_cast<std::int64_t>(sizeof(HafnianValue) + 1);
            hold(memo_bytes);
            std::vector<HafnianValue> memo(static_cast<std::size_t>(full) + 1);
            std::vector<unsigned char> known(static_cast<std::size_t>(full) + 1, 0);
            h = hafnian_of(codes, full, memo.data(), known.data());
            release(memo_bytes);
        }
        if (2 * (used + 1) > slots.size()) {
            const std::int64_t old_bytes = static_cast<std::int64_t>(slots.size() * sizeof(HafnianSlot));
            // Both tables are held while the slots move over.
            hold(2 * old_bytes);
            std::vector<HafnianSlot> old(2 * slots.size());
            old.swap(slots);
            for (const HafnianSlot& slot : old) {
                if (slot.size >= 0)
                    slot_for(slot.codes.data(), static_cast<std::size_t>(slot.size), slot.hash) = slot;
            }
            old = std::vector<HafnianSlot>();
            release(old_bytes);
        }
        HafnianSlot& slot = slot_for(codes, k, hash);
        slot.hash = hash;
        slot.size = static_cast<std::int32_t>(k);
        std::copy(codes, codes + k, slot.codes.begin());
        slot.value = h;
        ++used;
        return h;
    }

    HafnianValue hafnian_of(const std::uint16_t* codes, std::uint32_t mask, HafnianValue* memo,
                            unsigned char* known) {
        if (mask == 0) return HafnianValue{1, 1, true};
        if (known != nullptr && known[mask]) return memo[mask];
        const int i = __builtin_ctz(mask);
        const std::uint32_t rest = mask & ~(std::uint32_t{1} << i);
        HafnianValue h{0, 0, true};
        for (std::uint32_t others = rest; others != 0; others &= others - 1) {
            const int j = __builtin_ctz(others);
            const KernelEntry& kernel = k_entry(codes[i], codes[j]);
            const Wide kv = kernel.value, kb = kernel.bound;
            work += matching_cost;
            if (kb == 0) continue;
            const HafnianValue sub = hafnian_of(codes, rest & ~(std::uint32_t{1} << j), memo, known);
            Wide tv, tb;
            if (!sub.exact || !mul_checked(kv, sub.value, tv) || !mul_checked(kb, sub.bound, tb) ||
                !add_checked(h.value, tv, h.value) || !add_checked(h.bound, tb, h.bound)) {
                h.exact = false;
                break;
            }
        }
        if (known != nullptr) {
            known[mask] = 1;
            memo[mask] = h;
        }
        return h;
    }
};

std::int64_t capped_product_add(std::int64_t total, std::int64_t factor, std::int64_t cap) {
    if (total > cap / std::max<std::int64_t>(factor, 1)) return cap + 1;
    return total * factor;
}

NodeProfile profile_of(const Mlip4AuxNode& g, std::int64_t state_cap, ExactGram& ctx) {
    NodeProfile prof;
    const std::int32_t n = g.n;
    struct Edge {
        std::int32_t i, j, c;
    };
    std::vector<Edge> edges;
    std::vector<Mtp4Triple> triples(static_cast<std::size_t>(n), Mtp4Triple{0, 0, 0});
    std::size_t next_direction = 0;
    std::int64_t states = 1;
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t free = entry(g, i, i);
        // Triple codes hold exponents up to 19, a vertex's rank.
        if (free > kMaxExactRank) prof.bounded = false;
        for (std::int32_t j = 0; j < n; ++j) {
            if (j == i) continue;
            free -= entry(g, i, j);
            if (j > i && entry(g, i, j) > 0) {
                const std::int32_t c = entry(g, i, j);
                edges.push_back({i, j, c});
                prof.contractions += c;
                states = capped_product_add(states, static_cast<std::int64_t>(c + 1) * (c + 2) / 2,
                                            state_cap);
            }
        }
        for (std::int32_t k = 0; k < free; ++k) ++triples[i][g.directions[next_direction++]];
    }
    // Vertex order of the state codes: by label, then by vertex index.
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return g.values[a] < g.values[b]; });
    std::vector<std::size_t> group_start;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || g.values[order[k]] != g.values[order[k - 1]]) {
            group_start.push_back(k);
            prof.group_sizes.push_back(0);
        }
        ++prof.group_sizes.back();
        prof.ranks.push_back(entry(g, order[k], order[k]));
    }
    group_start.push_back(order.size());
    if (!prof.bounded || states > state_cap) {
        prof.bounded = false;
        return prof;
    }

    std::map<std::vector<std::uint16_t>, Wide> merged;
    std::vector<std::uint16_t> key(static_cast<std::size_t>(n));
    // A state in the map, and again in the list it is moved to.
    const std::int64_t key_bytes = heap_bytes(
        static_cast<std::int64_t>(key.size() * sizeof(std::uint16_t)));
    const std::int64_t map_state_bytes = kNodeBytes +
                                         static_cast<std::int64_t>(
                                             sizeof(std::pair<const std::vector<std::uint16_t>, Wide>)) +
                                         key_bytes;
    const std::int64_t list_state_bytes = static_cast<std::int64_t>(
                                              sizeof(std::pair<std::vector<std::uint16_t>, Wide>)) +
                                          key_bytes;
    const auto leaf = [&](Wide weight) {
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Mtp4Triple& t = triples[order[k]];
            key[k] = static_cast<std::uint16_t>(ctx.id_of(triple_code(t[0], t[1], t[2])));
        }
        for (std::size_t gi = 0; gi + 1 < group_start.size(); ++gi)
            std::sort(key.begin() + group_start[gi], key.begin() + group_start[gi + 1]);
        auto found = merged.find(key);
        if (found == merged.end()) {
            ctx.hold(map_state_bytes);
            found = merged.emplace(key, 0).first;
        }
        Wide& slot = found->second;
        if (!add_checked(slot, weight, slot)) prof.bounded = false;
        ctx.work += n;
        ctx.check_work();
    };
    // c! / (nx! ny! nz!) fits 64 bits for c <= 19.
    const auto multinomial = [](std::int32_t nx, std::int32_t ny, std::int32_t nz) {
        Wide r = 1;
        std::int32_t m = 0;
        for (const std::int32_t part : {nx, ny, nz}) {
            for (std::int32_t i = 1; i <= part; ++i) {
                ++m;
                r = r * m / i;
            }
        }
        return r;
    };
    const auto walk = [&](auto&& self, std::size_t e, Wide weight) -> void {
        if (e == edges.size()) {
            leaf(weight);
            return;
        }
        const Edge& edge = edges[e];
        for (std::int32_t nx = 0; nx <= edge.c; ++nx) {
            for (std::int32_t ny = 0; nx + ny <= edge.c; ++ny) {
                const std::int32_t nz = edge.c - nx - ny;
                const std::int32_t add[3] = {nx, ny, nz};
                for (int d = 0; d < 3; ++d) {
                    triples[edge.i][d] += add[d];
                    triples[edge.j][d] += add[d];
                }
                Wide w;
                if (!mul_checked(weight, multinomial(nx, ny, nz), w)) prof.bounded = false;
                self(self, e + 1, w);
                for (int d = 0; d < 3; ++d) {
                    triples[edge.i][d] -= add[d];
                    triples[edge.j][d] -= add[d];
                }
            }
        }
    };
    walk(walk, 0, 1);
    const std::int64_t count = static_cast<std::int64_t>(merged.size());
    ctx.hold(checked_mul(count, list_state_bytes));
    prof.states.assign(merged.begin(), merged.end());
    merged.clear();
    ctx.release(count * map_state_bytes);
    return prof;
}

// (k - 1)!! for even k.
Wide double_factorial_below(std::int32_t k) {
    Wide r = 1;
    for (std::int32_t m = k - 1; m >= 1; m -= 2) r *= m;
    return r;
}

std::int64_t expansion_work(const NodeProfile& P, const NodeProfile& Q, ExactGram& ctx, std::int64_t cap);

bool exact_entry(const NodeProfile& P, const NodeProfile& Q, ExactGram& ctx, Mtp4Quad& out) {
    if (!P.bounded || !Q.bounded || P.group_sizes != Q.group_sizes) return false;
    // The hafnian table holds groups of up to 16 vertices, 8 per graph.
    for (const std::int32_t size : P.group_sizes) {
        if (size > kMlip4MaxVertices) return false;
    }
    // Running weight times double factorials, per group.
    std::size_t offset = 0;
    for (const std::int32_t size : P.group_sizes) {
        Wide w = double_factorial_below(2 * size);
        for (std::int32_t k = 0; k < size; ++k) {
            for (const NodeProfile* g : {&P, &Q}) {
                const std::int32_t r = g->ranks[offset + k];
                ctx.degree_maxima(r);
                if (!mul_checked(w, ctx.most_abs[r], w) || w >= kExactBelow) return false;
            }
        }
        offset += static_cast<std::size_t>(size);
    }

    // The state sum charges every pair of states; when that would pass the
    // work limit, and so would the expansion that a declined sum falls back
    // to, the potential is refused whatever the sum holds.
    const std::int64_t room = ctx.work_limit - ctx.work;
    const std::int64_t pairs_cost = capped_product_add(
        capped_product_add(static_cast<std::int64_t>(P.states.size()),
                           static_cast<std::int64_t>(Q.states.size()), room),
        1 + static_cast<std::int64_t>(P.ranks.size()), room);
    if (pairs_cost > room && expansion_work(P, Q, ctx, room) > room) fail_too_large();

    Wide value = 0, bound = 0;
    std::vector<std::uint16_t> merged;
    for (const auto& [p_key, p_weight] : P.states) {
        for (const auto& [q_key, q_weight] : Q.states) {
            Wide term, term_bound;
            if (!mul_checked(p_weight, q_weight, term)) return false;
            term_bound = term;
            std::size_t start = 0;
            for (const std::int32_t size : P.group_sizes) {
                merged.resize(2 * static_cast<std::size_t>(size));
                std::merge(p_key.begin() + start, p_key.begin() + start + size, q_key.begin() + start,
                           q_key.begin() + start + size, merged.begin());
                start += static_cast<std::size_t>(size);
                const HafnianValue h = ctx.hafnian(merged.data(), merged.size());
                if (!h.exact || !mul_checked(term, h.value, term) ||
                    !mul_checked(term_bound, std::max<Wide>(h.bound, 1), term_bound))
                    return false;
            }
            // A state pair costs a merge and a lookup per group, growing
            // with the group sizes.
            ctx.work += 1 + static_cast<std::int64_t>(p_key.size());
            ctx.check_work();
            if (!add_checked(value, term, value) || !add_checked(bound, term_bound, bound) ||
                bound >= kExactBelow)
                return false;
        }
    }
    // Exact operations leave every tail at +0, and a zero result is +0
    // too: each renormalisation adds +0 to the leading zero.
    out = Mtp4Quad{static_cast<double>(static_cast<std::int64_t>(value)), 0.0, 0.0, 0.0, 0.0};
    return true;
}

// Work of the term-by-term expansion: 3^C assignments, each visiting every
// choice of reduced monomials of every group.
std::int64_t expansion_work(const NodeProfile& P, const NodeProfile& Q, ExactGram& ctx, std::int64_t cap) {
    std::int64_t total = 1;
    for (std::int64_t c = 0; c < P.contractions + Q.contractions; ++c)
        total = capped_product_add(total, 3, cap);
    std::int64_t per_assignment = 0;
    std::size_t offset = 0;
    for (const std::int32_t size : P.group_sizes) {
        std::int64_t choices = 1;
        for (std::int32_t k = 0; k < size; ++k) {
            for (const NodeProfile* g : {&P, &Q}) {
                // Ranks above the exact range cost at least what rank 19 does.
                const std::int32_t r = std::min(g->ranks[offset + k], kMaxExactRank);
                ctx.degree_maxima(r);
                choices = capped_product_add(choices, ctx.most_terms[r] + 1, cap);
            }
        }
        per_assignment = std::min(cap + 1, per_assignment + choices);
        offset += static_cast<std::size_t>(size);
    }
    return capped_product_add(total, per_assignment, cap);
}

}  // namespace

bool mlip4_exact_gram_entry(const Mlip4AuxNode& p, const Mlip4AuxNode& q, Mtp4Quad& out,
                            std::int64_t& work) {
    std::map<std::int32_t, LabelTally> tally;
    if (!passes_prescreens(p, q, tally)) {
        out = Mtp4Quad{};
        return true;
    }
    ExactGram ctx;
    const NodeProfile P = profile_of(p, kMlip4ScreeningBudget, ctx);
    const NodeProfile Q = profile_of(q, kMlip4ScreeningBudget, ctx);
    const bool exact = exact_entry(P, Q, ctx, out);
    work += ctx.work;
    return exact;
}

namespace {

bool finite_quad(const Mtp4Quad& x) {
    return std::isfinite(x.c0) && std::isfinite(x.c1) && std::isfinite(x.c2) && std::isfinite(x.c3);
}

bool same_value(const Mtp4Quad& x, const Mtp4Quad& y) {
    return x.c0 == y.c0 && x.c1 == y.c1 && x.c2 == y.c2 && x.c3 == y.c3;
}

// The factorisation as written: every pair, every earlier pivot.
std::vector<Mtp4Quad> factorise_dense(std::int64_t m,
                                      const std::function<Mtp4Quad(std::int64_t, std::int64_t)>& gram) {
    // L is lower triangular: row p holds columns 0 ... p - 1.
    const auto row_start = [](std::int64_t p) { return p * (p - 1) / 2; };
    std::vector<Mtp4Quad> lower(static_cast<std::size_t>(checked_mul(m, m - 1) / 2));
    std::vector<Mtp4Quad> pivots(static_cast<std::size_t>(m));
    const auto l = [&](std::int64_t p, std::int64_t k) -> Mtp4Quad& {
        return lower[static_cast<std::size_t>(row_start(p) + k)];
    };
    for (std::int64_t p = 0; p < m; ++p) {
        for (std::int64_t q = 0; q <= p; ++q) {
            Mtp4Quad v = gram(p, q);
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
    return pivots;
}

// Applies `count` subtractions of a zero term. Each renormalises v, which
// may move its bits, so they are applied until v stops changing (then the
// rest change nothing either) or all are done. Signs of zero components
// may differ from the term-by-term subtraction; no value or comparison
// depends on them.
void subtract_zero_terms(Mtp4Quad& v, std::int64_t count) {
    for (std::int64_t n = 0; n < count; ++n) {
        const Mtp4Quad next = mtp4quad_sub(v, Mtp4Quad{});
        const bool settled = same_value(next, v);
        v = next;
        if (settled) return;
    }
}

// Component c of W quads, one per lane.
template <class V, std::size_t W>
NIMBREL_QUAD_INLINE void gather(const Mtp4Quad* const* q, double Mtp4Quad::*c, V& out) {
    if constexpr (W == 2) {
        out = V{q[0]->*c, q[1]->*c};
    } else {
        out = V{q[0]->*c, q[1]->*c, q[2]->*c, q[3]->*c};
    }
}

// W quads, one per lane; c4 is never read by an operation.
template <class V, std::size_t W>
NIMBREL_QUAD_INLINE void gather(const Mtp4Quad* const* q, Mtp4QuadLanes<V>& out) {
    gather<V, W>(q, &Mtp4Quad::c0, out.c0);
    gather<V, W>(q, &Mtp4Quad::c1, out.c1);
    gather<V, W>(q, &Mtp4Quad::c2, out.c2);
    gather<V, W>(q, &Mtp4Quad::c3, out.c3);
    out.c4 = V{};
}

// out[u] = (a[u] * b[u]) * d[u] for u < count, W products at a time in the
// lanes of V: every quad operation is a long chain of dependent roundings,
// and independent chains side by side in the lanes of one register keep
// the arithmetic units busy where one chain alone leaves them waiting.
template <class V, std::size_t W>
NIMBREL_QUAD_INLINE void lane_products(const Mtp4Quad* a, const Mtp4Quad* b, const Mtp4Quad* const* d,
                                       std::size_t count, Mtp4Quad* out) {
    std::size_t u = 0;
    for (; u + W <= count; u += W) {
        const Mtp4Quad* pa[W];
        const Mtp4Quad* pb[W];
        for (std::size_t l = 0; l < W; ++l) pa[l] = a + u + l, pb[l] = b + u + l;
        Mtp4QuadLanes<V> x{}, y{}, z{};
        gather<V, W>(pa, x);
        gather<V, W>(pb, y);
        gather<V, W>(d + u, z);
        mtp4quad_mul(x, y, x);
        mtp4quad_mul(x, z, x);
        for (std::size_t l = 0; l < W; ++l)
            out[u + l] = Mtp4Quad{x.c0[l], x.c1[l], x.c2[l], x.c3[l], x.c4[l]};
    }
    for (; u < count; ++u) out[u] = mtp4quad_mul(mtp4quad_mul(a[u], b[u]), *d[u]);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void lane_products_avx2(const Mtp4Quad* a, const Mtp4Quad* b,
                                                        const Mtp4Quad* const* d, std::size_t count,
                                                        Mtp4Quad* out) {
    lane_products<Mtp4Lanes4, 4>(a, b, d, count, out);
}
#endif

void block_products(const Mtp4Quad* a, const Mtp4Quad* b, const Mtp4Quad* const* d, std::size_t count,
                    Mtp4Quad* out) {
#if defined(__x86_64__) || defined(__i386__)
    if (simd::widest_vectors() == simd::VectorWidth::four) return lane_products_avx2(a, b, d, count, out);
#endif
    lane_products<Mtp4Lanes2, 2>(a, b, d, count, out);
}

// The rest of subtract_after_zero_terms when its guess fails, which is rare.
__attribute__((noinline)) Mtp4Quad subtract_after_settling(const Mtp4Quad& v, const Mtp4Quad& next,
                                                           std::int64_t count, const Mtp4Quad& term) {
    Mtp4Quad w = next;
    if (!same_value(next, v)) subtract_zero_terms(w, count - 1);
    return mtp4quad_sub(w, term);
}

// subtract_zero_terms(v, count), then v - term. The first zero subtraction
// nearly always returns v's own four components, bit for bit, and v - term
// reads the same bits either way (an addition never reads c4): so both are
// formed at once, in the two lanes of one addition, instead of one after
// the other, and the guess is kept when it holds.
NIMBREL_QUAD_INLINE Mtp4Quad subtract_after_zero_terms(const Mtp4Quad& v, std::int64_t count,
                                                       const Mtp4Quad& term) {
    if (count <= 0) return mtp4quad_sub(v, term);
    typedef std::int64_t Bits2 __attribute__((vector_size(16)));
    const Mtp4Quad zero = mtp4quad_neg(Mtp4Quad{}), minus = mtp4quad_neg(term);
    const Mtp4QuadLanes<Mtp4Lanes2> x{{v.c0, v.c0}, {v.c1, v.c1}, {v.c2, v.c2}, {v.c3, v.c3}, {v.c4, v.c4}};
    const Mtp4QuadLanes<Mtp4Lanes2> y{{zero.c0, minus.c0},
                                      {zero.c1, minus.c1},
                                      {zero.c2, minus.c2},
                                      {zero.c3, minus.c3},
                                      {zero.c4, minus.c4}};
    Mtp4QuadLanes<Mtp4Lanes2> r;
    mtp4quad_add(x, y, r);
    const Bits2 differ = ((Bits2)r.c0 ^ (Bits2)x.c0) | ((Bits2)r.c1 ^ (Bits2)x.c1) |
                         ((Bits2)r.c2 ^ (Bits2)x.c2) | ((Bits2)r.c3 ^ (Bits2)x.c3);
    if (differ[0] == 0) return Mtp4Quad{r.c0[1], r.c1[1], r.c2[1], r.c3[1], r.c4[1]};
    return subtract_after_settling(v, Mtp4Quad{r.c0[0], r.c1[0], r.c2[0], r.c3[0], r.c4[0]}, count, term);
}

}  // namespace

// Two nodes whose labels, label counts and rank parities differ have a
// Gram entry of exactly zero (the pre-screens), and so have two whose free
// directions differ in the parity of their x, y or z count: every
// contraction adds its direction twice, the z^2 reduction keeps each
// parity, and a term survives only where every reduced monomial occurs an
// even number of times, which makes every exponent sum even; each term is
// then an exact +0. So the nodes fall into classes with no entry between
// them. By induction every L entry between
// classes is a zero quad (given finite pivots), and subtracting its zero
// products only renormalises v. Each class is therefore factorised on its
// own, with the zero subtractions in between applied as such, which gives
// every in-class L entry and every pivot the value of the full
// factorisation. A non-finite value breaks that argument (0 times inf is
// NaN); the full factorisation then runs if it fits the budget.
std::vector<Mtp4Quad> mlip4_product_pivots(const NativeMtp4State& state) {
    const std::int64_t m = static_cast<std::int64_t>(state.aux_nodes.size());
    std::map<std::vector<std::int64_t>, std::vector<std::int64_t>> classes;
    for (std::int64_t p = 0; p < m; ++p) {
        const Mlip4AuxNode& g = state.aux_nodes[static_cast<std::size_t>(p)];
        std::map<std::int32_t, std::array<std::int64_t, 3>> by_label;
        for (std::int32_t i = 0; i < g.n; ++i) {
            auto& t = by_label[g.values[i]];
            ++t[0];
            ++t[1 + entry(g, i, i) % 2];
        }
        std::vector<std::int64_t> signature;
        for (const auto& [label, t] : by_label)
            signature.insert(signature.end(), {label, t[0], t[1] % 2, t[2] % 2});
        std::int64_t parity[3] = {0, 0, 0};
        for (const std::int32_t d : g.directions) parity[d] ^= 1;
        signature.insert(signature.end(), {parity[0], parity[1], parity[2]});
        classes[signature].push_back(p);
    }

    ExactGram ctx;
    ctx.work_limit = kMlip4ScreeningBudget;
    const auto spend = [&](std::int64_t units) {
        ctx.work += units;
        ctx.check_work();
    };
    // The profiles, pivots and classes, a few words per vertex of a node.
    ctx.hold(
        checked_mul(m, static_cast<std::int64_t>(sizeof(NodeProfile) + sizeof(Mtp4Quad)) + 4 * kNodeBytes));
    for (const Mlip4AuxNode& g : state.aux_nodes)
        ctx.hold(
            checked_mul(g.n, 2 * static_cast<std::int64_t>(sizeof(std::int32_t) + sizeof(std::int64_t))));
    std::vector<NodeProfile> profiles(static_cast<std::size_t>(m));
    for (std::int64_t p = 0; p < m; ++p) {
        profiles[static_cast<std::size_t>(p)] = profile_of(state.aux_nodes[static_cast<std::size_t>(p)],
                                                           kMlip4ScreeningBudget - ctx.work, ctx);
        spend(1);
    }
    const auto gram = [&](std::int64_t p, std::int64_t q) {
        const std::size_t a = static_cast<std::size_t>(p), b = static_cast<std::size_t>(q);
        Mtp4Quad g;
        if (!exact_entry(profiles[a], profiles[b], ctx, g)) {
            spend(expansion_work(profiles[a], profiles[b], ctx, kMlip4ScreeningBudget));
            g = mlip4_gram_entry(state.aux_nodes[a], state.aux_nodes[b]);
        }
        spend(1);
        return g;
    };

    // A pivot at most the floor is never divided by: its column of L is
    // zero quads, like the columns of other classes, so only the live
    // columns (and their Gram entries) are computed. Rows that repeat an
    // earlier one, as the components of a symmetric tensor do, cost one
    // pass over the live columns.
    std::vector<Mtp4Quad> pivots(static_cast<std::size_t>(m));
    bool finite = true;
    for (const auto& [signature, members] : classes) {
        const std::size_t b = members.size();
        std::vector<std::size_t> live;  // member positions
        // Row i: one entry per live column before i. Rows of classes
        // already done are freed, and their charge with them.
        std::int64_t rows_held = checked_mul(static_cast<std::int64_t>(b), sizeof(std::vector<Mtp4Quad>));
        ctx.hold(rows_held);
        std::vector<std::vector<Mtp4Quad>> lower(b);
        for (std::size_t i = 0; i < b && finite; ++i) {
            const std::int64_t p = members[i];
            const auto reduce = [&](Mtp4Quad v, std::size_t j, std::size_t live_before) {
                std::int64_t previous = -1;
                // The products do not depend on v: formed a block ahead,
                // they run side by side instead of waiting on its sum.
                constexpr std::size_t kBlock = 16;
                Mtp4Quad products[kBlock];
                const Mtp4Quad* const row_i = lower[i].data();
                const Mtp4Quad* const row_j = lower[j].data();
                for (std::size_t start = 0; start < live_before; start += kBlock) {
                    const std::size_t count = std::min(kBlock, live_before - start);
                    const Mtp4Quad* pivot_of[kBlock];
                    for (std::size_t u = 0; u < count; ++u)
                        pivot_of[u] = &pivots[static_cast<std::size_t>(members[live[start + u]])];
                    block_products(row_i + start, row_j + start, pivot_of, count, products);
                    for (std::size_t u = 0; u < count; ++u) {
                        const std::int64_t k = members[live[start + u]];
                        v = subtract_after_zero_terms(v, k - previous - 1, products[u]);
                        previous = k;
                    }
                }
                subtract_zero_terms(v, members[j] - previous - 1);
                spend(3 * static_cast<std::int64_t>(live_before) + 2);
                return v;
            };
            // Row i of L, and its place in the list of live columns.
            const std::int64_t row_bytes = heap_bytes(
                static_cast<std::int64_t>(live.size() * sizeof(Mtp4Quad) + sizeof(std::size_t)));
            ctx.hold(row_bytes);
            rows_held += row_bytes;
            lower[i].reserve(live.size());
            for (std::size_t t = 0; t < live.size(); ++t) {
                const std::size_t j = live[t];
                const Mtp4Quad v = reduce(gram(p, members[j]), j, t);
                lower[i].push_back(mtp4quad_div(v, pivots[static_cast<std::size_t>(members[j])]));
                finite = finite && finite_quad(lower[i].back());
            }
            const Mtp4Quad d = reduce(gram(p, p), i, live.size());
            pivots[static_cast<std::size_t>(p)] = d;
            finite = finite && finite_quad(d);
            if (mtp4quad_greater(mtp4quad_abs(d), kMlip4PivotFloor)) live.push_back(i);
        }
        ctx.release(rows_held);
        if (!finite) break;
    }
    if (finite) return pivots;

    if (checked_mul(checked_mul(m, m), m) / 2 > kMlip4ScreeningBudget) fail_too_large();
    ctx.hold(checked_mul(checked_mul(m, m - 1) / 2 + m, sizeof(Mtp4Quad)));
    std::vector<const std::vector<std::int64_t>*> class_of(static_cast<std::size_t>(m));
    for (const auto& [signature, members] : classes) {
        for (const std::int64_t p : members) class_of[static_cast<std::size_t>(p)] = &members;
    }
    return factorise_dense(m, [&](std::int64_t p, std::int64_t q) {
        return class_of[static_cast<std::size_t>(p)] == class_of[static_cast<std::size_t>(q)] ? gram(p, q)
                                                                                              : Mtp4Quad{};
    });
}

void screen_mlip4_product_nodes(NativeMtp4State& state) {
    const std::vector<Mtp4Quad> pivots = mlip4_product_pivots(state);
    for (std::size_t k = 0; k < pivots.size(); ++k)
        state.degenerate[k] = mtp4quad_less(mtp4quad_abs(pivots[k]), kMlip4DegenerateBelow);
}

}  // namespace nimbrel
