/*
 * Tests the Mtp4Quad multi-double arithmetic against an exact fixed-point integer model and
 * against scalar reference code, then tests the sphere-integral helpers built on it. Exact turns
 * each double, or the sum of a quad's four leading components, into a 1408-bit two's complement
 * number, so sums, negations and small integer multiples compare with no rounding. Renormalisation
 * is checked against a plain loop over error terms, on random inputs that reach every closing
 * pattern. The two- and four-lane forms are checked lane by lane against scalar add and mul. The
 * last tests require z-power reductions, group integrals and contraction integrals to come out as
 * exact integers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "potentials/mtp/mtp4_quad.hpp"

using namespace nimbrel;

namespace {

// Exact binary fixed point: a two's complement integer N of 44 32-bit limbs
// standing for N * 2^-1200, wide enough for every double from 2^-1074 to
// 2^150 and for exact sums of them.
struct Exact {
    // 44 limbs give 1408 bits: bit 0 weighs 2^-1200 and the top bit is the sign.
    static constexpr int kLimbs = 44;
    static constexpr int kOffset = 1200;
    std::uint32_t limb[kLimbs] = {};

    // frexp splits |d| into m in [0.5, 1) and exponent e, and m * 2^53 is the 53-bit integer
    // significand. Its bit b weighs 2^(e - 53 + b) and goes to index e - 53 + b + 1200. For d = 1:
    // m = 0.5, e = 1, shift = 1148, and the one set bit (b = 52) lands at index 1200, worth 2^0.
    static Exact of(double d) {
        Exact x;
        if (d == 0.0) return x;
        int e = 0;
        const double m = std::frexp(std::fabs(d), &e);
        std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
        const int shift = e - 53 + kOffset;
        for (int bit = 0; bit < 53; ++bit) {
            if ((mantissa >> bit) & 1u) {
                const int at = shift + bit;
                x.limb[at / 32] |= 1u << (at % 32);
            }
        }
        // A negative value is the two's complement of its magnitude.
        return d < 0 ? -x : x;
    }
    // Only c0 to c3 are summed; c4 is left out of the value.
    static Exact of(const Mtp4Quad& q) { return of(q.c0) + of(q.c1) + of(q.c2) + of(q.c3); }

    // Adds limb by limb with a 32-bit carry; the carry out of the top limb is dropped, as two's
    // complement wrap-around requires.
    Exact operator+(const Exact& o) const {
        Exact r;
        std::uint64_t carry = 0;
        for (int i = 0; i < kLimbs; ++i) {
            const std::uint64_t s = std::uint64_t(limb[i]) + o.limb[i] + carry;
            r.limb[i] = static_cast<std::uint32_t>(s);
            carry = s >> 32;
        }
        return r;
    }
    // Negation is bitwise complement plus one.
    Exact operator-() const {
        Exact r;
        for (int i = 0; i < kLimbs; ++i) r.limb[i] = ~limb[i];
        Exact one;
        one.limb[0] = 1;
        return r + one;
    }
    Exact operator-(const Exact& o) const { return *this + (-o); }
    // Multiplies by an unsigned factor with carry, again dropping the final carry; the division
    // test uses it to form quotient * divisor.
    Exact times(std::uint32_t k) const {
        Exact r;
        std::uint64_t carry = 0;
        for (int i = 0; i < kLimbs; ++i) {
            const std::uint64_t p = std::uint64_t(limb[i]) * k + carry;
            r.limb[i] = static_cast<std::uint32_t>(p);
            carry = p >> 32;
        }
        return r;
    }
    bool negative() const { return (limb[kLimbs - 1] >> 31) != 0; }
    Exact abs() const { return negative() ? -*this : *this; }
    bool operator==(const Exact& o) const {
        for (int i = 0; i < kLimbs; ++i)
            if (limb[i] != o.limb[i]) return false;
        return true;
    }
    // a <= b when the two are equal or a - b has its sign bit set.
    bool operator<=(const Exact& o) const { return *this == o || (*this - o).negative(); }
};

// The one-argument form converts through the library; the other sets the components as given, with
// c4 zero and no renormalisation.
Mtp4Quad q(double d) { return mtp4quad_from_double(d); }
Mtp4Quad q(double a, double b, double c = 0.0, double d = 0.0) { return Mtp4Quad{a, b, c, d, 0.0}; }

// 2^-52, the gap between 1 and the next double.
const double eps = std::ldexp(1.0, -52);

TEST(Mtp4Quad, KeepsWhatDoublePrecisionLoses) {
    // Fails when the error-free transforms collapse to double arithmetic
    // (fused multiply-adds, fast-math reassociation).
    const double tiny = std::ldexp(1.0, -60);
    // 1 + 2^-60 rounds to 1 in double arithmetic; a quad keeps 2^-60 in c1, so subtracting 1 must
    // leave exactly 2^-60 in c0.
    const Mtp4Quad kept = mtp4quad_sub(mtp4quad_add(q(1.0), q(tiny)), q(1.0));
    EXPECT_EQ(kept.c0, tiny);
    EXPECT_EQ(kept.c1, 0.0);
    const double a = 1.0 + std::ldexp(1.0, -30);
    // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60: the head goes in c0, and the 2^-60 tail must survive in
    // c1.
    const Mtp4Quad square = mtp4quad_mul(q(a), q(a));
    EXPECT_EQ(square.c0, 1.0 + std::ldexp(1.0, -29));
    EXPECT_EQ(square.c1, tiny);
}

TEST(Mtp4Quad, ExactResultsMatchExactRationals) {
    // (1 + eps)^4 needs 209 bits; every partial product is exact.
    const Mtp4Quad x = q(1.0 + eps);
    const Mtp4Quad x2 = mtp4quad_mul(x, x);
    const Mtp4Quad x4 = mtp4quad_mul(x2, x2);
    // Each binomial term is a small integer times a power of two (6 * eps^2 = 3 * 2^-103), so each
    // double and each conversion is exact.
    const Exact expected = Exact::of(1.0) + Exact::of(4 * eps) + Exact::of(6 * eps * eps) +
                           Exact::of(4 * eps * eps * eps) + Exact::of(eps * eps * eps * eps);
    EXPECT_TRUE(Exact::of(x4) == expected);

    // Multiplication by a double and addition across 250 binades.
    const Mtp4Quad y = q(1.0, std::ldexp(1.0, -70), std::ldexp(1.0, -140));
    // Three power-of-two terms times (1 + 2^-30) give six, from 2^0 down to 2^-170.
    const Mtp4Quad scaled = mtp4quad_mul_double(y, 1.0 + std::ldexp(1.0, -30));
    const Exact scaled_expected = Exact::of(1.0) + Exact::of(std::ldexp(1.0, -30)) +
                                  Exact::of(std::ldexp(1.0, -70)) + Exact::of(std::ldexp(1.0, -100)) +
                                  Exact::of(std::ldexp(1.0, -140)) + Exact::of(std::ldexp(1.0, -170));
    EXPECT_TRUE(Exact::of(scaled) == scaled_expected);

    // 2^100 - 1 + 2^-150: the exact sum spans from 2^100 down to 2^-150.
    const Mtp4Quad sum = mtp4quad_add(mtp4quad_add(q(std::ldexp(1.0, 100)), q(-1.0)),
                                      q(std::ldexp(1.0, -150)));
    EXPECT_TRUE(Exact::of(sum) ==
                Exact::of(std::ldexp(1.0, 100)) - Exact::of(1.0) + Exact::of(std::ldexp(1.0, -150)));
    EXPECT_TRUE(Exact::of(mtp4quad_neg(sum)) == -Exact::of(sum));
}

TEST(Mtp4Quad, DivisionIsCorrectToAbout210Bits) {
    const struct {
        double a;
        std::uint32_t b;
    } cases[] = {{1, 3}, {2, 7}, {-5, 11}, {1, 10}, {22, 7}, {1e10, 3}, {-1, 49}, {7, 1}};
    for (const auto& c : cases) {
        const Mtp4Quad quotient = mtp4quad_div(q(c.a), q(static_cast<double>(c.b)));
        // Multiplies the quotient back by the divisor exactly; the difference from the dividend
        // must be at most |a| * 2^-205.
        const Exact residual = (Exact::of(quotient).times(c.b) - Exact::of(c.a)).abs();
        EXPECT_TRUE(residual <= Exact::of(std::ldexp(std::fabs(c.a), -205))) << c.a << "/" << c.b;
    }
    // A divisor with a tail: (1 + 2^-60) / (3 + 3 * 2^-60) = 1/3.
    const Mtp4Quad third = mtp4quad_div(mtp4quad_add(q(1.0), q(std::ldexp(1.0, -60))),
                                        mtp4quad_add(q(3.0), q(3 * std::ldexp(1.0, -60))));
    // The divisor 3 + 3 * 2^-60 is an exact sum of two doubles, so the true quotient is exactly
    // 1/3 and the same bound applies.
    EXPECT_TRUE((Exact::of(third).times(3) - Exact::of(1.0)).abs() <= Exact::of(std::ldexp(1.0, -205)));
    // No error is raised; the result is simply not finite.
    EXPECT_FALSE(std::isfinite(mtp4quad_div(q(1.0), q(0.0)).c0));
}

TEST(Mtp4Quad, RenormalisationKeepsNonOverlappingTerms) {
    const double tiny = std::ldexp(1.0, -60);
    const struct {
        double in[5];
        double out[4];
    } cases[] = {
        {{1, tiny, 0, 0, 0}, {1, tiny, 0, 0}},
        {{1, 0, 0, 0, 0}, {1, 0, 0, 0}},
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0}},
        {{1, 1, 0, 0, 0}, {2, 0, 0, 0}},
        {{1, 0, 0, 0, tiny}, {1, tiny, 0, 0}},
        {{1, eps / 2, eps * eps / 4, 0, 0}, {1, eps / 2, eps * eps / 4, 0}},
    };
    for (const auto& c : cases) {
        // Cases: a tail far below the head stays as c1; equal heads merge (1 + 1 = 2); a tail
        // given only in the fifth input moves up to c1; all zeros stay zeros.
        const Mtp4Quad r = mtp4quad_renormalise(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4]);
        EXPECT_EQ(r.c0, c.out[0]);
        EXPECT_EQ(r.c1, c.out[1]);
        EXPECT_EQ(r.c2, c.out[2]);
        EXPECT_EQ(r.c3, c.out[3]);
    }
    // Five non-overlapping terms: the fifth lands in c4, which nothing reads.
    const Mtp4Quad five = mtp4quad_renormalise(1, std::ldexp(1.0, -60), std::ldexp(1.0, -120),
                                               std::ldexp(1.0, -180), std::ldexp(1.0, -240));
    EXPECT_EQ(five.c3, std::ldexp(1.0, -180));
    EXPECT_EQ(five.c4, std::ldexp(1.0, -240));
    // A NaN head comes out as a NaN in c0.
    EXPECT_TRUE(std::isnan(mtp4quad_renormalise(std::nan(""), 0, 0, 0, 0).c0));
}

// The renormalisation as a loop over the error terms, closing a component
// at each one that is nonzero or NaN; `closed` gets one bit per closing.
Mtp4Quad renormalise_by_loop(const double (&c)[5], int& closed) {
    // Sum and rounding error of two doubles, with the error formed as b - (s - a).
    const auto quick_two_sum = [](double a, double b, double& e) {
        const double s = a + b;
        e = b - (s - a);
        return s;
    };
    double e[4];
    // The bottom-up pass folds c4 into c3, then into c2 and c1, and keeps each rounding error in
    // e.
    const double t3 = quick_two_sum(c[3], c[4], e[3]);
    const double t2 = quick_two_sum(c[2], t3, e[2]);
    const double t1 = quick_two_sum(c[1], t2, e[1]);
    // out[4] keeps the raw c[4] unless all four error terms close, in which case the last
    // remainder overwrites it.
    double out[5] = {0.0, 0.0, 0.0, 0.0, c[4]};
    double s = quick_two_sum(c[0], t1, e[0]);
    int k = 0;
    closed = 0;
    // The top-down pass: s carries the open component. When adding the next error term leaves a
    // remainder, the sum is finished and the remainder opens the next component. For {1, 2^-60, 0,
    // 0, 0}: s = 1 with e[0] = 2^-60, so i = 0 closes 1, and s = 2^-60 becomes the second
    // component.
    for (int i = 0; i < 4; ++i) {
        double err;
        const double sum = quick_two_sum(s, e[i], err);
        if (err != 0.0 || std::isnan(err)) {
            out[k++] = sum;
            s = err;
            // Bit i is set when error term i closes a component, so closed ranges over the 16
            // patterns 0 to 15.
            closed |= 1 << i;
        } else {
            s = sum;
        }
    }
    out[k] = s;
    return Mtp4Quad{out[0], out[1], out[2], out[3], out[4]};
}

// Equal bits, or NaN in both (which NaN an operation returns is left open
// by IEEE arithmetic, and nothing reads it).
bool same_double(double a, double b) {
    // memcmp separates +0 from -0, which == would treat as equal.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}
bool same_quad(const Mtp4Quad& a, const Mtp4Quad& b) {
    return same_double(a.c0, b.c0) && same_double(a.c1, b.c1) && same_double(a.c2, b.c2) &&
           same_double(a.c3, b.c3) && same_double(a.c4, b.c4);
}

// Five doubles that close every pattern of components: exact zeros of
// either sign, terms far below the previous one or overlapping it, and
// the odd infinity or NaN.
void random_terms(std::mt19937_64& rng, double (&c)[5]) {
    std::uniform_real_distribution<double> unit(0.5, 1.0);
    // The head magnitude lies in [2^-41, 2^39) with a random sign.
    c[0] = unit(rng) * std::ldexp(1.0, static_cast<int>(rng() % 80) - 40) * (rng() % 2 ? 1 : -1);
    for (int i = 1; i < 5; ++i) {
        const double sign = rng() % 2 ? 1.0 : -1.0;
        switch (rng() % 8) {
            // Cases 0 and 1 give signed zeros. Case 2 gives exactly 2^-60 of the previous term,
            // far below it. Case 3 gives a term within 30 binades of the head, which overlaps it.
            case 0: c[i] = 0.0; break;
            case 1: c[i] = -0.0; break;
            case 2: c[i] = sign * std::ldexp(c[i - 1] == 0.0 ? 1.0 : std::fabs(c[i - 1]), -60); break;
            case 3:
                c[i] = sign * unit(rng) * std::ldexp(std::fabs(c[0]), -static_cast<int>(rng() % 30));
                break;
            // Mostly a value in [0.5, 1), which can sit above a small head; one draw in sixteen is
            // a NaN.
            case 4: c[i] = rng() % 16 ? sign * unit(rng) : std::numeric_limits<double>::quiet_NaN(); break;
            // Mostly the exact negation of the previous term, so the two cancel; one draw in
            // sixteen is an infinity.
            case 5: c[i] = rng() % 16 ? -c[i - 1] : sign * std::numeric_limits<double>::infinity(); break;
            // Cases 6 and 7 give a term near one unit in the last place of the previous one; the
            // 1e-300 keeps it nonzero after a zero.
            default: c[i] = sign * unit(rng) * std::ldexp(std::fabs(c[i - 1]) + 1e-300, -53); break;
        }
    }
}

TEST(Mtp4Quad, RenormalisationClosesComponentsAsTheLoopOverErrorTermsDoes) {
    std::mt19937_64 rng(41);
    std::vector<int> seen(16, 0);
    for (int n = 0; n < 200000; ++n) {
        double c[5];
        random_terms(rng, c);
        int closed = 0;
        const Mtp4Quad want = renormalise_by_loop(c, closed);
        // Counts how often each closing pattern occurs; every one must be seen at least once, so
        // the generator reaches all of them.
        ++seen[static_cast<std::size_t>(closed)];
        const Mtp4Quad got = mtp4quad_renormalise(c[0], c[1], c[2], c[3], c[4]);
        // ASSERT stops at the first mismatch and prints its five inputs.
        ASSERT_TRUE(same_quad(got, want))
            << c[0] << " " << c[1] << " " << c[2] << " " << c[3] << " " << c[4];
    }
    for (int pattern = 0; pattern < 16; ++pattern)
        EXPECT_GT(seen[static_cast<std::size_t>(pattern)], 0) << pattern;
}

void random_quad(std::mt19937_64& rng, Mtp4Quad& q) {
    double c[5];
    random_terms(rng, c);
    // Half the quads are raw unnormalised terms and half are renormalised, so the lane code meets
    // both kinds.
    q = rng() % 2 ? Mtp4Quad{c[0], c[1], c[2], c[3], c[4]}
                  : mtp4quad_renormalise(c[0], c[1], c[2], c[3], c[4]);
}

// Forced in line: an out-of-line copy would be built without AVX2, and the
// four-lane check would then test SSE2 code instead of the AVX2 code the
// screening runs.
template <class V, int W>
NIMBREL_QUAD_INLINE void lane_results(const Mtp4Quad* x, const Mtp4Quad* y, Mtp4Quad* sums,
                                      Mtp4Quad* products) {
    // Spreads W scalar quads into one array per component, runs the lane add and mul, then gathers
    // each lane back into a scalar quad.
    Mtp4QuadLanes<V> a{}, b{};
    for (int l = 0; l < W; ++l) {
        a.c0[l] = x[l].c0, a.c1[l] = x[l].c1, a.c2[l] = x[l].c2, a.c3[l] = x[l].c3, a.c4[l] = x[l].c4;
        b.c0[l] = y[l].c0, b.c1[l] = y[l].c1, b.c2[l] = y[l].c2, b.c3[l] = y[l].c3, b.c4[l] = y[l].c4;
    }
    Mtp4QuadLanes<V> s, p;
    mtp4quad_add(a, b, s);
    mtp4quad_mul(a, b, p);
    for (int l = 0; l < W; ++l) {
        sums[l] = Mtp4Quad{s.c0[l], s.c1[l], s.c2[l], s.c3[l], s.c4[l]};
        products[l] = Mtp4Quad{p.c0[l], p.c1[l], p.c2[l], p.c3[l], p.c4[l]};
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The avx2 target lets this function, and the lane code inlined into it, use AVX2 instructions; it
// is called only after the CPU check.
__attribute__((target("avx2"))) void lane_results_avx2(const Mtp4Quad* x, const Mtp4Quad* y, Mtp4Quad* sums,
                                                       Mtp4Quad* products) {
    lane_results<Mtp4Lanes4, 4>(x, y, sums, products);
}
#endif

TEST(Mtp4Quad, EveryLaneGivesTheScalarResult) {
#if defined(__x86_64__) || defined(__i386__)
    // Fills the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    std::mt19937_64 rng(43);
    for (int n = 0; n < 50000; ++n) {
        Mtp4Quad x[4], y[4], sums[4], products[4];
        for (int l = 0; l < 4; ++l) random_quad(rng, x[l]), random_quad(rng, y[l]);
        // The two-lane form runs on every platform, using lanes 0 and 1 of each array.
        lane_results<Mtp4Lanes2, 2>(x, y, sums, products);
        for (int l = 0; l < 2; ++l) {
            ASSERT_TRUE(same_quad(sums[l], mtp4quad_add(x[l], y[l]))) << n << " " << l;
            ASSERT_TRUE(same_quad(products[l], mtp4quad_mul(x[l], y[l]))) << n << " " << l;
        }
#if defined(__x86_64__) || defined(__i386__)
        // Without AVX2 only the two-lane check runs.
        if (!avx2) continue;
        lane_results_avx2(x, y, sums, products);
        for (int l = 0; l < 4; ++l) {
            ASSERT_TRUE(same_quad(sums[l], mtp4quad_add(x[l], y[l]))) << n << " " << l;
            ASSERT_TRUE(same_quad(products[l], mtp4quad_mul(x[l], y[l]))) << n << " " << l;
        }
#endif
    }
}

TEST(Mtp4Quad, MagnitudeComparisonsLookPastTheLeadingTerm) {
    const double t = 1e-20, tiny = 1e-40;
    const struct {
        Mtp4Quad x;
        bool greater, less;
    } cases[] = {
        {q(2e-20), true, false},
        {q(5e-21), false, true},
        {q(t), false, false},
        {q(t, tiny), true, false},
        {q(t, -tiny), false, true},
        {q(t, 0.0, 0.0, tiny), true, false},
        {mtp4quad_abs(q(-t, -tiny)), true, false},
        {mtp4quad_abs(q(-t, tiny)), false, true},
        {q(std::nan("")), false, false},
    };
    for (const auto& c : cases) {
        // The whole quad value is compared with the double t: q(t, tiny) has c0 equal to t, but
        // its positive tail makes it greater, and a negative tail makes it less. A tail in c3
        // alone still counts. A NaN is neither greater nor less.
        EXPECT_EQ(mtp4quad_greater(c.x, t), c.greater) << c.x.c0 << " " << c.x.c1;
        EXPECT_EQ(mtp4quad_less(c.x, t), c.less) << c.x.c0 << " " << c.x.c1;
    }
    // abs negates every component when the head is negative, so the tail +1e-20 becomes -1e-20 and
    // the value is 2 - 1e-20.
    EXPECT_EQ(mtp4quad_abs(q(-2.0, 1e-20)).c1, -1e-20);
}

// Requires the result to be a single double with no tail, then returns it for exact integer
// comparison.
double exact_integer(const Mtp4Quad& x) {
    EXPECT_EQ(x.c1, 0.0);
    return x.c0;
}

TEST(SphereIntegrals, ZPowersReduceThroughTheUnitSphere) {
    std::map<Mtp4Triple, Mtp4ReducedMap> memo;
    // z^2 is rewritten as 1 - x^2 - y^2; the keys are the powers of x, y and z, and the values are
    // the coefficients.
    const Mtp4ReducedMap z2 = reduce_z_powers({0, 0, 2}, memo);
    ASSERT_EQ(z2.size(), 3u);
    EXPECT_EQ(exact_integer(z2.at({0, 0, 0})), 1.0);
    EXPECT_EQ(exact_integer(z2.at({0, 2, 0})), -1.0);
    EXPECT_EQ(exact_integer(z2.at({2, 0, 0})), -1.0);
    // x z^5 = x z (1 - x^2 - y^2)^2.
    const Mtp4ReducedMap z5 = reduce_z_powers({1, 0, 5}, memo);
    // x z (1 - x^2 - y^2)^2 = x z (1 - 2x^2 - 2y^2 + x^4 + 2x^2 y^2 + y^4), giving six terms with
    // z to the first power.
    const std::map<Mtp4Triple, double> expected = {{{1, 0, 1}, 1}, {{3, 0, 1}, -2}, {{1, 2, 1}, -2},
                                                   {{5, 0, 1}, 1}, {{3, 2, 1}, 2},  {{1, 4, 1}, 1}};
    ASSERT_EQ(z5.size(), expected.size());
    for (const auto& [key, value] : expected) EXPECT_EQ(exact_integer(z5.at(key)), value);
    // Reducing z^5 stored the intermediate z^3 reduction in the memo along the way.
    EXPECT_EQ(memo.count({1, 0, 3}), 1u);
    // A z power of 1 needs no rewriting, so the map holds the input itself with coefficient 1.
    EXPECT_EQ(exact_integer(reduce_z_powers({4, 1, 1}, memo).at({4, 1, 1})), 1.0);
}

struct GroupCase {
    std::vector<Mtp4Triple> triples;
    double value;
};

class GroupIntegrals : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupIntegrals, FollowIsserlisRule) {
    // multi_integrate_sq of each case's triples must give the stated integer exactly.
    EXPECT_EQ(exact_integer(multi_integrate_sq(GetParam().triples)), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Monomials, GroupIntegrals,
    ::testing::Values(GroupCase{{}, 1}, GroupCase{{{0, 0, 2}}, 0}, GroupCase{{{2, 0, 0}}, 0},
                      GroupCase{{{1, 0, 0}, {1, 0, 0}}, 1}, GroupCase{{{1, 0, 0}, {0, 1, 0}}, 0},
                      GroupCase{{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, 3},            // 3!!
                      GroupCase{std::vector<Mtp4Triple>(6, Mtp4Triple{0, 1, 1}), 15},        // 5!!
                      GroupCase{{{0, 0, 2}, {0, 0, 2}}, 3},                                  // 1 + 1 + 1
                      GroupCase{{{0, 0, 2}, {2, 0, 0}}, -1},                                 // only x^2 x^2
                      GroupCase{{{0, 0, 2}, {0, 0, 2}, {0, 0, 0}, {0, 0, 0}}, 3 + 1 + 1}));  // 1^4 is 3!!

struct ContractionCase {
    // values holds n labels and then an n by n matrix, row by row, whose diagonal entries are
    // ranks and off-diagonal entries contraction counts; triples holds one fixed direction triple
    // per vertex.
    std::int32_t n;
    std::vector<std::int32_t> values;
    std::vector<Mtp4Triple> triples;
    double value;
};

class ContractionIntegrals : public ::testing::TestWithParam<ContractionCase> {};

TEST_P(ContractionIntegrals, ExpandEveryContractionIntoThreeDirections) {
    const ContractionCase& c = GetParam();
    // integrate_contraction must return exactly the stated integer.
    EXPECT_EQ(exact_integer(integrate_contraction(c.n, c.values, c.triples)), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, ContractionIntegrals,
    ::testing::Values(ContractionCase{0, {}, {}, 1},
                      // Equal labels, one contraction: one term per direction.
                      ContractionCase{2, {0, 0, 1, 1, 1, 1}, {{0, 0, 0}, {0, 0, 0}}, 3},
                      // Different labels: each group holds one vertex and every term is odd.
                      ContractionCase{2, {0, 1, 1, 1, 1, 1}, {{0, 0, 0}, {0, 0, 0}}, 0},
                      // Two contractions: xx, yy, the six mixed pairs count 1, zz counts 3.
                      ContractionCase{2, {0, 0, 2, 2, 2, 2}, {{0, 0, 0}, {0, 0, 0}}, 11},
                      // Free directions already fixed: equal ones pair up in every
                      // direction of the contraction, different ones in none.
                      ContractionCase{2, {0, 0, 2, 1, 1, 2}, {{0, 1, 0}, {0, 1, 0}}, 3},
                      ContractionCase{2, {0, 0, 2, 1, 1, 2}, {{0, 1, 0}, {1, 0, 0}}, 0},
                      // Equal labels that are not adjacent form separate groups.
                      ContractionCase{
                          3, {0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0},
                      // Two groups multiply.
                      ContractionCase{4,
                                      {0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1},
                                      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                                      9}));

}  // namespace
