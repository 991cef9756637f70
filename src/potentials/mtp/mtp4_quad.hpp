#pragma once
// Quad-double arithmetic (about 212 significant bits) and the exact
// integrals of moment-tensor products that the dependency screening of
// MLIP-4 bases compares against tiny thresholds. Everything here relies on
// strict IEEE double evaluation: contraction into fused multiply-adds or
// fast-math reassociation silently turns the error-free transforms into
// plain double arithmetic.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

// Value c0 + c1 + c2 + c3 (non-overlapping, decreasing magnitude). c4 holds
// the fifth term of the last renormalisation and is never read.
struct Mtp4Quad {
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, c4 = 0.0;
};

// Two or four independent quads, one per lane of each component (GCC
// vectors of doubles). Each lane goes through exactly the operations of the
// scalar functions below, in the same order, so every lane's value is
// bitwise what the scalar operation gives.
typedef double Mtp4Lanes2 __attribute__((vector_size(16)));
typedef double Mtp4Lanes4 __attribute__((vector_size(32)));
template <class V>
struct Mtp4QuadLanes {
    V c0, c1, c2, c3, c4;
};

inline Mtp4Quad mtp4quad_from_double(double d) { return Mtp4Quad{d, 0.0, 0.0, 0.0, 0.0}; }

// The operations are defined here and forced in line (the compiler's size
// heuristics would keep them out of line): the dependency screening spends
// nearly all its time in them, and out of line every call stores and
// reloads its five doubles and keeps the next independent product from
// starting before the previous sum is done.
#define NIMBREL_QUAD_INLINE inline __attribute__((always_inline))

namespace mtp4quad_detail {

// Error-free transforms, on doubles or on lanes of doubles. Each returns
// the rounded result and its exact rounding error.
template <class T>
NIMBREL_QUAD_INLINE T two_sum(T a, T b, T& e) {
    const T s = a + b;
    const T v = s - a;
    e = (a - (s - v)) + (b - v);
    return s;
}

// Requires |a| >= |b| (or a == 0).
template <class T>
NIMBREL_QUAD_INLINE T quick_two_sum(T a, T b, T& e) {
    const T s = a + b;
    e = b - (s - a);
    return s;
}

template <class T>
NIMBREL_QUAD_INLINE void split(T a, T& hi, T& lo) {
    const T t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

template <class T>
NIMBREL_QUAD_INLINE T two_prod(T a, T b, T& e) {
    const T p = a * b;
    T ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    return p;
}

template <class T>
NIMBREL_QUAD_INLINE void three_sum(T& a, T& b, T& c) {
    T t2, t3;
    const T t1 = two_sum(a, b, t2);
    a = two_sum(c, t1, t3);
    b = two_sum(t2, t3, c);
}

template <class T>
NIMBREL_QUAD_INLINE void three_sum2(T& a, T& b, T c) {
    T t2, t3;
    const T t1 = two_sum(a, b, t2);
    a = two_sum(c, t1, t3);
    b = t2 + t3;
}

// Renormalisation of five doubles: after the bottom-up pass, each error
// term that is nonzero (or NaN, so that NaN propagates) closes a component
// and carries its error on; the last sum takes the next component (the
// fifth double when all four were closed) and the rest are zero. Which
// terms close depends on the data and is hard to predict, so the
// components are chosen by masks instead of branches, from the last
// closing term back to the first: each closed term goes in front of those
// after it. `Ops` supplies the arithmetic and the masks: scalars in the low
// lane of an SSE2 register, or GCC vectors.
template <class Ops, class V = typename Ops::Value>
NIMBREL_QUAD_INLINE void renormalise(V c0, V c1, V c2, V c3, V c4, V out[5]) {
    using M = typename Ops::Mask;
    const auto qts = [](V a, V b, V& e) {
        const V s = Ops::add(a, b);
        e = Ops::sub(b, Ops::sub(s, a));
        return s;
    };
    V e0, e1, e2, e3;
    const V t3 = qts(c3, c4, e3);
    const V t2 = qts(c2, t3, e2);
    const V t1 = qts(c1, t2, e1);
    const V t0 = qts(c0, t1, e0);
    V r0, r1, r2, r3;
    const V u0 = qts(t0, e0, r0);
    const M m0 = Ops::nonzero(r0);
    const V u1 = qts(Ops::choose(m0, r0, u0), e1, r1);
    const M m1 = Ops::nonzero(r1);
    const V u2 = qts(Ops::choose(m1, r1, u1), e2, r2);
    const M m2 = Ops::nonzero(r2);
    const V u3 = qts(Ops::choose(m2, r2, u2), e3, r3);
    const M m3 = Ops::nonzero(r3);
    const V last = Ops::choose(m3, r3, u3);
    const V a0 = Ops::choose(m3, u3, last), a1 = Ops::keep(m3, last);
    const V b0 = Ops::choose(m2, u2, a0), b1 = Ops::choose(m2, a0, a1), b2 = Ops::keep(m2, a1);
    const V d0 = Ops::choose(m1, u1, b0), d1 = Ops::choose(m1, b0, b1), d2 = Ops::choose(m1, b1, b2),
            d3 = Ops::keep(m1, b2);
    out[0] = Ops::choose(m0, u0, d0);
    out[1] = Ops::choose(m0, d0, d1);
    out[2] = Ops::choose(m0, d1, d2);
    out[3] = Ops::choose(m0, d2, d3);
    out[4] = Ops::choose(Ops::both(Ops::both(m0, m1), Ops::both(m2, m3)), last, c4);
}

#if defined(__SSE2__)
struct ScalarOps {
    using Value = __m128d;
    using Mask = __m128d;
    static NIMBREL_QUAD_INLINE Value add(Value a, Value b) { return _mm_add_sd(a, b); }
    static NIMBREL_QUAD_INLINE Value sub(Value a, Value b) { return _mm_sub_sd(a, b); }
    static NIMBREL_QUAD_INLINE Mask nonzero(Value x) { return _mm_cmpneq_sd(x, _mm_setzero_pd()); }
    static NIMBREL_QUAD_INLINE Value choose(Mask m, Value a, Value b) {
        return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    }
    static NIMBREL_QUAD_INLINE Value keep(Mask m, Value a) { return _mm_and_pd(m, a); }
    static NIMBREL_QUAD_INLINE Mask both(Mask a, Mask b) { return _mm_and_pd(a, b); }
};
#else
struct ScalarOps {
    using Value = double;
    using Mask = bool;
    static NIMBREL_QUAD_INLINE Value add(Value a, Value b) { return a + b; }
    static NIMBREL_QUAD_INLINE Value sub(Value a, Value b) { return a - b; }
    static NIMBREL_QUAD_INLINE Mask nonzero(Value x) { return x != 0.0; }  // true for NaN
    static NIMBREL_QUAD_INLINE Value choose(Mask m, Value a, Value b) { return m ? a : b; }
    static NIMBREL_QUAD_INLINE Value keep(Mask m, Value a) { return m ? a : 0.0; }
    static NIMBREL_QUAD_INLINE Mask both(Mask a, Mask b) { return a && b; }
};
#endif

template <class V>
struct LaneOps {
    using Value = V;
    using Mask = decltype(V{} != V{});  // all ones per lane where true
    static NIMBREL_QUAD_INLINE Value add(Value a, Value b) { return a + b; }
    static NIMBREL_QUAD_INLINE Value sub(Value a, Value b) { return a - b; }
    static NIMBREL_QUAD_INLINE Mask nonzero(Value x) { return x != 0.0; }  // true for NaN
    static NIMBREL_QUAD_INLINE Value choose(Mask m, Value a, Value b) {
        return (Value)(((Mask)a & m) | ((Mask)b & ~m));
    }
    static NIMBREL_QUAD_INLINE Value keep(Mask m, Value a) { return (Value)((Mask)a & m); }
    static NIMBREL_QUAD_INLINE Mask both(Mask a, Mask b) { return a & b; }
};

NIMBREL_QUAD_INLINE Mtp4Quad make_quad(double c0, double c1, double c2, double c3, double c4) {
#if defined(__SSE2__)
    __m128d out[5];
    renormalise<ScalarOps>(_mm_set_sd(c0), _mm_set_sd(c1), _mm_set_sd(c2), _mm_set_sd(c3), _mm_set_sd(c4),
                           out);
    return Mtp4Quad{_mm_cvtsd_f64(out[0]), _mm_cvtsd_f64(out[1]), _mm_cvtsd_f64(out[2]),
                    _mm_cvtsd_f64(out[3]), _mm_cvtsd_f64(out[4])};
#else
    double out[5];
    renormalise<ScalarOps>(c0, c1, c2, c3, c4, out);
    return Mtp4Quad{out[0], out[1], out[2], out[3], out[4]};
#endif
}

template <class V>
NIMBREL_QUAD_INLINE Mtp4QuadLanes<V> make_quad(V c0, V c1, V c2, V c3, V c4) {
    V out[5];
    renormalise<LaneOps<V>>(c0, c1, c2, c3, c4, out);
    return Mtp4QuadLanes<V>{out[0], out[1], out[2], out[3], out[4]};
}

// The operations, once for scalars and lanes alike (Q is Mtp4Quad or
// Mtp4QuadLanes).
template <class Q>
NIMBREL_QUAD_INLINE Q add(const Q& x, const Q& y) {
    using T = decltype(x.c0);
    T t0, t1, t2, t3;
    const T s0 = two_sum(x.c0, y.c0, t0);
    T s1 = two_sum(x.c1, y.c1, t1);
    T s2 = two_sum(x.c2, y.c2, t2);
    T s3 = two_sum(x.c3, y.c3, t3);
    s1 = two_sum(s1, t0, t0);
    three_sum(s2, t0, t1);
    three_sum2(s3, t0, t2);
    t0 = (t0 + t1) + t3;
    return make_quad(s0, s1, s2, s3, t0);
}

template <class Q, class T>
NIMBREL_QUAD_INLINE Q mul_double(const Q& x, T d) {
    T q0, q1, q2;
    const T p0 = two_prod(x.c0, d, q0);
    T p1 = two_prod(x.c1, d, q1);
    T p2 = two_prod(x.c2, d, q2);
    const T p3 = x.c3 * d;
    const T s0 = p0;
    T s2;
    const T s1 = two_sum(q0, p1, s2);
    three_sum(s2, q1, p2);
    three_sum2(q1, q2, p3);
    const T s3 = q1;
    const T s4 = q2 + p2;
    return make_quad(s0, s1, s2, s3, s4);
}

template <class Q>
NIMBREL_QUAD_INLINE Q mul(const Q& x, const Q& y) {
    using T = decltype(x.c0);
    // Order eps^0 to eps^2 exactly.
    T q0, q1, q2, q3, q4, q5;
    const T p0 = two_prod(x.c0, y.c0, q0);
    T p1 = two_prod(x.c0, y.c1, q1);
    T p2 = two_prod(x.c1, y.c0, q2);
    T p3 = two_prod(x.c0, y.c2, q3);
    T p4 = two_prod(x.c1, y.c1, q4);
    T p5 = two_prod(x.c2, y.c0, q5);
    // (p1, p2, q0): the order-eps sum and its carry.
    three_sum(p1, p2, q0);
    // Six-three sum of p2, q1, q2, p3, p4, p5 into (s0, s1, s2).
    three_sum(p2, q1, q2);
    three_sum(p3, p4, p5);
    T t0, t1;
    const T s0 = two_sum(p2, p3, t0);
    T s1 = two_sum(q1, p4, t1);
    T s2 = q2 + p5;
    s1 = two_sum(s1, t0, t0);
    s2 += t0 + t1;
    // Order eps^3 and the remaining errors, in plain double, into the fourth
    // component.
    s1 += x.c0 * y.c3 + x.c1 * y.c2 + x.c2 * y.c1 + x.c3 * y.c0 + q0 + q3 + q4 + q5;
    return make_quad(p0, p1, s0, s1 + s2, T{});
}

}  // namespace mtp4quad_detail

// Renormalises five doubles into a quad.
NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_renormalise(double c0, double c1, double c2, double c3, double c4) {
    return mtp4quad_detail::make_quad(c0, c1, c2, c3, c4);
}

NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_add(const Mtp4Quad& x, const Mtp4Quad& y) {
    return mtp4quad_detail::add(x, y);
}

inline Mtp4Quad mtp4quad_neg(const Mtp4Quad& x) { return Mtp4Quad{-x.c0, -x.c1, -x.c2, -x.c3, x.c4}; }

// x + (-y)
NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_sub(const Mtp4Quad& x, const Mtp4Quad& y) {
    return mtp4quad_add(x, mtp4quad_neg(y));
}

NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_mul(const Mtp4Quad& x, const Mtp4Quad& y) {
    return mtp4quad_detail::mul(x, y);
}

NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_mul_double(const Mtp4Quad& x, double d) {
    return mtp4quad_detail::mul_double(x, d);
}

// Lane by lane, what mtp4quad_add and mtp4quad_mul give.
template <class V>
NIMBREL_QUAD_INLINE Mtp4QuadLanes<V> mtp4quad_add(const Mtp4QuadLanes<V>& x, const Mtp4QuadLanes<V>& y) {
    return mtp4quad_detail::add(x, y);
}
template <class V>
NIMBREL_QUAD_INLINE Mtp4QuadLanes<V> mtp4quad_mul(const Mtp4QuadLanes<V>& x, const Mtp4QuadLanes<V>& y) {
    return mtp4quad_detail::mul(x, y);
}

inline Mtp4Quad mtp4quad_div(const Mtp4Quad& x, const Mtp4Quad& y) {
    const double q0 = x.c0 / y.c0;
    Mtp4Quad r = mtp4quad_sub(x, mtp4quad_mul_double(y, q0));
    const double q1 = r.c0 / y.c0;
    r = mtp4quad_sub(r, mtp4quad_mul_double(y, q1));
    const double q2 = r.c0 / y.c0;
    r = mtp4quad_sub(r, mtp4quad_mul_double(y, q2));
    const double q3 = r.c0 / y.c0;
    return mtp4quad_renormalise(q0, q1, q2, q3, 0.0);
}

// x with all four components negated when c0 < 0.
inline Mtp4Quad mtp4quad_abs(const Mtp4Quad& x) {
    return x.c0 < 0.0 ? Mtp4Quad{-x.c0, -x.c1, -x.c2, -x.c3, x.c4} : x;
}

namespace mtp4quad_detail {

// c0 > t, c0 < t or the sign of the first nonzero tail component; 0 when
// equal or unordered.
inline int compare_with(const Mtp4Quad& x, double t) {
    if (x.c0 > t) return 1;
    if (x.c0 < t) return -1;
    if (!(x.c0 == t)) return 0;
    for (const double c : {x.c1, x.c2, x.c3}) {
        if (c > 0.0) return 1;
        if (c < 0.0) return -1;
    }
    return 0;
}

}  // namespace mtp4quad_detail

// x > t and x < t for a double t, decided by c0 and then by the sign of the
// first nonzero of c1, c2, c3. Both are false when c0 is NaN.
inline bool mtp4quad_greater(const Mtp4Quad& x, double t) {
    return mtp4quad_detail::compare_with(x, t) > 0;
}
inline bool mtp4quad_less(const Mtp4Quad& x, double t) { return mtp4quad_detail::compare_with(x, t) < 0; }

// Exponents (a, b, c) of the x, y and z components of a unit direction.
using Mtp4Triple = std::array<std::int32_t, 3>;
// A polynomial in direction components with every z power reduced to 0 or
// 1 through x^2 + y^2 + z^2 = 1, keyed by exponent triple.
using Mtp4ReducedMap = std::map<Mtp4Triple, Mtp4Quad>;

Mtp4ReducedMap reduce_z_powers(const Mtp4Triple& triple, std::map<Mtp4Triple, Mtp4ReducedMap>& memo);

// Integral of the product of the monomials of one group of vertices that
// share a radial label: the distinct reduced monomials are treated as
// independent standard normal variables (Isserlis' rule).
Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Triple>& triples);

// Integral of a contraction graph (n labels, then the n x n contraction
// matrix row by row; the diagonal is not read) with one exponent triple per
// vertex. Vertices of one label form a group only where they are adjacent,
// so callers order the vertices by label first.
Mtp4Quad integrate_contraction(std::int32_t n, const std::vector<std::int32_t>& values,
                               const std::vector<Mtp4Triple>& triples);

}  // namespace nimbrel
