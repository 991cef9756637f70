#include "potentials/mtp/mtp4_quad.hpp"

#include <cmath>
#include <utility>

namespace nimbrel {

namespace {

// Error-free transforms. Each returns the rounded result and its exact
// rounding error.
inline double two_sum(double a, double b, double& e) {
    const double s = a + b;
    const double v = s - a;
    e = (a - (s - v)) + (b - v);
    return s;
}

// Requires |a| >= |b| (or a == 0).
inline double quick_two_sum(double a, double b, double& e) {
    const double s = a + b;
    e = b - (s - a);
    return s;
}

inline void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

inline double two_prod(double a, double b, double& e) {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    return p;
}

inline void three_sum(double& a, double& b, double& c) {
    double t2, t3;
    const double t1 = two_sum(a, b, t2);
    a = two_sum(c, t1, t3);
    b = two_sum(t2, t3, c);
}

inline void three_sum2(double& a, double& b, double c) {
    double t2, t3;
    const double t1 = two_sum(a, b, t2);
    a = two_sum(c, t1, t3);
    b = t2 + t3;
}

// c0 > t, c0 < t or the sign of the first nonzero tail component; 0 when
// equal or unordered.
int compare_with(const Mtp4Quad& x, double t) {
    if (x.c0 > t) return 1;
    if (x.c0 < t) return -1;
    if (!(x.c0 == t)) return 0;
    for (const double c : {x.c1, x.c2, x.c3}) {
        if (c > 0.0) return 1;
        if (c < 0.0) return -1;
    }
    return 0;
}

}  // namespace

Mtp4Quad mtp4quad_renormalise(double c0, double c1, double c2, double c3, double c4) {
    double e0, e1, e2, e3;
    const double t3 = quick_two_sum(c3, c4, e3);
    const double t2 = quick_two_sum(c2, t3, e2);
    const double t1 = quick_two_sum(c1, t2, e1);
    const double t0 = quick_two_sum(c0, t1, e0);
    double out[5] = {0.0, 0.0, 0.0, 0.0, c4};
    double s = t0;
    int k = 0;
    for (const double e : {e0, e1, e2, e3}) {
        double err;
        const double sum = quick_two_sum(s, e, err);
        // A NaN error counts as nonzero so that NaN propagates.
        if (err != 0.0 || std::isnan(err)) {
            out[k++] = sum;
            s = err;
        } else {
            s = sum;
        }
    }
    out[k] = s;
    return Mtp4Quad{out[0], out[1], out[2], out[3], out[4]};
}

Mtp4Quad mtp4quad_add(const Mtp4Quad& x, const Mtp4Quad& y) {
    double t0, t1, t2, t3;
    const double s0 = two_sum(x.c0, y.c0, t0);
    double s1 = two_sum(x.c1, y.c1, t1);
    double s2 = two_sum(x.c2, y.c2, t2);
    double s3 = two_sum(x.c3, y.c3, t3);
    s1 = two_sum(s1, t0, t0);
    three_sum(s2, t0, t1);
    three_sum2(s3, t0, t2);
    t0 = (t0 + t1) + t3;
    return mtp4quad_renormalise(s0, s1, s2, s3, t0);
}

Mtp4Quad mtp4quad_neg(const Mtp4Quad& x) { return Mtp4Quad{-x.c0, -x.c1, -x.c2, -x.c3, x.c4}; }

Mtp4Quad mtp4quad_sub(const Mtp4Quad& x, const Mtp4Quad& y) { return mtp4quad_add(x, mtp4quad_neg(y)); }

Mtp4Quad mtp4quad_mul_double(const Mtp4Quad& x, double d) {
    double q0, q1, q2;
    const double p0 = two_prod(x.c0, d, q0);
    double p1 = two_prod(x.c1, d, q1);
    double p2 = two_prod(x.c2, d, q2);
    const double p3 = x.c3 * d;
    const double s0 = p0;
    double s2;
    const double s1 = two_sum(q0, p1, s2);
    three_sum(s2, q1, p2);
    three_sum2(q1, q2, p3);
    const double s3 = q1;
    const double s4 = q2 + p2;
    return mtp4quad_renormalise(s0, s1, s2, s3, s4);
}

Mtp4Quad mtp4quad_mul(const Mtp4Quad& x, const Mtp4Quad& y) {
    // Order eps^0 to eps^2 exactly.
    double q0, q1, q2, q3, q4, q5;
    const double p0 = two_prod(x.c0, y.c0, q0);
    double p1 = two_prod(x.c0, y.c1, q1);
    double p2 = two_prod(x.c1, y.c0, q2);
    double p3 = two_prod(x.c0, y.c2, q3);
    double p4 = two_prod(x.c1, y.c1, q4);
    double p5 = two_prod(x.c2, y.c0, q5);
    // (p1, p2, q0): the order-eps sum and its carry.
    three_sum(p1, p2, q0);
    // Six-three sum of p2, q1, q2, p3, p4, p5 into (s0, s1, s2).
    three_sum(p2, q1, q2);
    three_sum(p3, p4, p5);
    double t0, t1;
    const double s0 = two_sum(p2, p3, t0);
    double s1 = two_sum(q1, p4, t1);
    double s2 = q2 + p5;
    s1 = two_sum(s1, t0, t0);
    s2 += t0 + t1;
    // Order eps^3 and the remaining errors, in plain double, into the fourth
    // component.
    s1 += x.c0 * y.c3 + x.c1 * y.c2 + x.c2 * y.c1 + x.c3 * y.c0 + q0 + q3 + q4 + q5;
    return mtp4quad_renormalise(p0, p1, s0, s1 + s2, 0.0);
}

Mtp4Quad mtp4quad_div(const Mtp4Quad& x, const Mtp4Quad& y) {
    const double q0 = x.c0 / y.c0;
    Mtp4Quad r = mtp4quad_sub(x, mtp4quad_mul_double(y, q0));
    const double q1 = r.c0 / y.c0;
    r = mtp4quad_sub(r, mtp4quad_mul_double(y, q1));
    const double q2 = r.c0 / y.c0;
    r = mtp4quad_sub(r, mtp4quad_mul_double(y, q2));
    const double q3 = r.c0 / y.c0;
    return mtp4quad_renormalise(q0, q1, q2, q3, 0.0);
}

Mtp4Quad mtp4quad_abs(const Mtp4Quad& x) {
    return x.c0 < 0.0 ? Mtp4Quad{-x.c0, -x.c1, -x.c2, -x.c3, x.c4} : x;
}

bool mtp4quad_greater(const Mtp4Quad& x, double t) { return compare_with(x, t) > 0; }

bool mtp4quad_less(const Mtp4Quad& x, double t) { return compare_with(x, t) < 0; }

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

    void visit(std::size_t v, const Mtp4Quad& weight) {
        if (v == choices.size()) {
            Mtp4Quad contribution = weight;
            for (const auto& [triple, count] : chosen) {
                if (count == 0) continue;
                if (count % 2 != 0) {
                    contribution = Mtp4Quad{};
                    break;
                }
                Mtp4Quad double_factorial = mtp4quad_from_double(1.0);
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

Mtp4Quad integrate_expanded(std::int32_t n, std::vector<std::int32_t>& values,
                            std::vector<Mtp4Triple>& triples) {
    const auto at = [&](std::int32_t i, std::int32_t j) -> std::int32_t& {
        return values[static_cast<std::size_t>(n) + static_cast<std::size_t>(i) * n + j];
    };
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = i + 1; j < n; ++j) {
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
    if (n < 1) return mtp4quad_from_double(1.0);
    std::vector<std::int32_t> graph = values;
    std::vector<Mtp4Triple> exponents = triples;
    return integrate_expanded(n, graph, exponents);
}

}  // namespace nimbrel
