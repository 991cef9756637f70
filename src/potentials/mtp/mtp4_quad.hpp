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
// bitwise what the scalar operation gives. Four lanes are meant for
// functions built for AVX2.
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

// Error-free transforms, on doubles or on lanes of doubles: s is the
// rounded result and e its exact rounding error. Arguments and results go
// by reference (four-lane vectors are not passed by value, whose ABI
// differs between AVX and other code); every input is read before any
// result is written, so a result may be one of the inputs.
template <class T>
NIMBREL_QUAD_INLINE void two_sum(const T& a, const T& b, T& s, T& e) {
    const T sum = a + b;
    const T v = sum - a;
    e = (a - (sum - v)) + (b - v);
    s = sum;
}

// Requires |a| >= |b| (or a == 0).
template <class T>
NIMBREL_QUAD_INLINE void quick_two_sum(const T& a, const T& b, T& s, T& e) {
    const T sum = a + b;
    e = b - (sum - a);
    s = sum;
}

template <class T>
NIMBREL_QUAD_INLINE void split(const T& a, T& hi, T& lo) {
    const T t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

template <class T>
NIMBREL_QUAD_INLINE void two_prod(const T& a, const T& b, T& p, T& e) {
    const T product = a * b;
    T ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = (((ah * bh - product) + ah * bl) + al * bh) + al * bl;
    p = product;
}

template <class T>
NIMBREL_QUAD_INLINE void three_sum(T& a, T& b, T& c) {
    T t1, t2, t3;
    two_sum(a, b, t1, t2);
    two_sum(c, t1, a, t3);
    two_sum(t2, t3, b, c);
}

template <class T>
NIMBREL_QUAD_INLINE void three_sum2(T& a, T& b, const T& c) {
    T t1, t2, t3;
    two_sum(a, b, t1, t2);
    two_sum(c, t1, a, t3);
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
NIMBREL_QUAD_INLINE void renormalise(const V& c0, const V& c1, const V& c2, const V& c3, const V& c4,
                                     V out[5]) {
    using M = typename Ops::Mask;
    V t0, t1, t2, t3, e0, e1, e2, e3;
    Ops::quick_two_sum(c3, c4, t3, e3);
    Ops::quick_two_sum(c2, t3, t2, e2);
    Ops::quick_two_sum(c1, t2, t1, e1);
    Ops::quick_two_sum(c0, t1, t0, e0);
    V u0, u1, u2, u3, r0, r1, r2, r3, s;
    M m0, m1, m2, m3;
    Ops::quick_two_sum(t0, e0, u0, r0);
    Ops::nonzero(r0, m0);
    Ops::choose(m0, r0, u0, s);
    Ops::quick_two_sum(s, e1, u1, r1);
    Ops::nonzero(r1, m1);
    Ops::choose(m1, r1, u1, s);
    Ops::quick_two_sum(s, e2, u2, r2);
    Ops::nonzero(r2, m2);
    Ops::choose(m2, r2, u2, s);
    Ops::quick_two_sum(s, e3, u3, r3);
    Ops::nonzero(r3, m3);
    V last, a0, a1, b0, b1, b2, d0, d1, d2, d3;
    Ops::choose(m3, r3, u3, last);
    Ops::choose(m3, u3, last, a0);
    Ops::keep(m3, last, a1);
    Ops::choose(m2, u2, a0, b0);
    Ops::choose(m2, a0, a1, b1);
    Ops::keep(m2, a1, b2);
    Ops::choose(m1, u1, b0, d0);
    Ops::choose(m1, b0, b1, d1);
    Ops::choose(m1, b1, b2, d2);
    Ops::keep(m1, b2, d3);
    Ops::choose(m0, u0, d0, out[0]);
    Ops::choose(m0, d0, d1, out[1]);
    Ops::choose(m0, d1, d2, out[2]);
    Ops::choose(m0, d2, d3, out[3]);
    M all;
    Ops::both(m0, m1, all);
    Ops::both(all, m2, all);
    Ops::both(all, m3, all);
    Ops::choose(all, last, c4, out[4]);
}

#if defined(__SSE2__)
struct ScalarOps {
    using Value = __m128d;
    using Mask = __m128d;
    static NIMBREL_QUAD_INLINE void quick_two_sum(const Value& a, const Value& b, Value& s, Value& e) {
        const Value sum = _mm_add_sd(a, b);
        e = _mm_sub_sd(b, _mm_sub_sd(sum, a));
        s = sum;
    }
    static NIMBREL_QUAD_INLINE void nonzero(const Value& x, Mask& m) {
        m = _mm_cmpneq_sd(x, _mm_setzero_pd());
    }
    static NIMBREL_QUAD_INLINE void choose(const Mask& m, const Value& a, const Value& b, Value& out) {
        out = _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    }
    static NIMBREL_QUAD_INLINE void keep(const Mask& m, const Value& a, Value& out) {
        out = _mm_and_pd(m, a);
    }
    static NIMBREL_QUAD_INLINE void both(const Mask& a, const Mask& b, Mask& out) {
        out = _mm_and_pd(a, b);
    }
};
#else
struct ScalarOps {
    using Value = double;
    using Mask = bool;
    static NIMBREL_QUAD_INLINE void quick_two_sum(const Value& a, const Value& b, Value& s, Value& e) {
        mtp4quad_detail::quick_two_sum(a, b, s, e);
    }
    static NIMBREL_QUAD_INLINE void nonzero(const Value& x, Mask& m) { m = x != 0.0; }  // true for NaN
    static NIMBREL_QUAD_INLINE void choose(const Mask& m, const Value& a, const Value& b, Value& out) {
        out = m ? a : b;
    }
    static NIMBREL_QUAD_INLINE void keep(const Mask& m, const Value& a, Value& out) { out = m ? a : 0.0; }
    static NIMBREL_QUAD_INLINE void both(const Mask& a, const Mask& b, Mask& out) { out = a && b; }
};
#endif

template <class V>
struct LaneOps {
    using Value = V;
    using Mask = decltype(V{} != V{});  // all ones per lane where true
    static NIMBREL_QUAD_INLINE void quick_two_sum(const Value& a, const Value& b, Value& s, Value& e) {
        mtp4quad_detail::quick_two_sum(a, b, s, e);
    }
    static NIMBREL_QUAD_INLINE void nonzero(const Value& x, Mask& m) { m = x != 0.0; }  // true for NaN
    static NIMBREL_QUAD_INLINE void choose(const Mask& m, const Value& a, const Value& b, Value& out) {
        out = (Value)(((Mask)a & m) | ((Mask)b & ~m));
    }
    static NIMBREL_QUAD_INLINE void keep(const Mask& m, const Value& a, Value& out) {
        out = (Value)((Mask)a & m);
    }
    static NIMBREL_QUAD_INLINE void both(const Mask& a, const Mask& b, Mask& out) { out = a & b; }
};

NIMBREL_QUAD_INLINE void make_quad(const double& c0, const double& c1, const double& c2, const double& c3,
                                   const double& c4, Mtp4Quad& q) {
#if defined(__SSE2__)
    __m128d out[5];
    renormalise<ScalarOps>(_mm_set_sd(c0), _mm_set_sd(c1), _mm_set_sd(c2), _mm_set_sd(c3), _mm_set_sd(c4),
                           out);
    q = Mtp4Quad{_mm_cvtsd_f64(out[0]), _mm_cvtsd_f64(out[1]), _mm_cvtsd_f64(out[2]), _mm_cvtsd_f64(out[3]),
                 _mm_cvtsd_f64(out[4])};
#else
    double out[5];
    renormalise<ScalarOps>(c0, c1, c2, c3, c4, out);
    q = Mtp4Quad{out[0], out[1], out[2], out[3], out[4]};
#endif
}

template <class V>
NIMBREL_QUAD_INLINE void make_quad(const V& c0, const V& c1, const V& c2, const V& c3, const V& c4,
                                   Mtp4QuadLanes<V>& q) {
    V out[5];
    renormalise<LaneOps<V>>(c0, c1, c2, c3, c4, out);
    q.c0 = out[0], q.c1 = out[1], q.c2 = out[2], q.c3 = out[3], q.c4 = out[4];
}

// The operations, once for scalars and lanes alike (Q is Mtp4Quad or
// Mtp4QuadLanes). Each reads its inputs before it writes `out`.
template <class Q>
NIMBREL_QUAD_INLINE void add(const Q& x, const Q& y, Q& out) {
    using T = decltype(x.c0);
    T s0, s1, s2, s3, t0, t1, t2, t3;
    two_sum(x.c0, y.c0, s0, t0);
    two_sum(x.c1, y.c1, s1, t1);
    two_sum(x.c2, y.c2, s2, t2);
    two_sum(x.c3, y.c3, s3, t3);
    two_sum(s1, t0, s1, t0);
    three_sum(s2, t0, t1);
    three_sum2(s3, t0, t2);
    t0 = (t0 + t1) + t3;
    make_quad(s0, s1, s2, s3, t0, out);
}

template <class Q, class T>
NIMBREL_QUAD_INLINE void mul_double(const Q& x, const T& d, Q& out) {
    T p0, p1, p2, q0, q1, q2;
    two_prod(x.c0, d, p0, q0);
    two_prod(x.c1, d, p1, q1);
    two_prod(x.c2, d, p2, q2);
    const T p3 = x.c3 * d;
    const T s0 = p0;
    T s1, s2;
    two_sum(q0, p1, s1, s2);
    three_sum(s2, q1, p2);
    three_sum2(q1, q2, p3);
    const T s3 = q1;
    const T s4 = q2 + p2;
    make_quad(s0, s1, s2, s3, s4, out);
}

template <class Q>
NIMBREL_QUAD_INLINE void mul(const Q& x, const Q& y, Q& out) {
    using T = decltype(x.c0);
    // Order eps^0 to eps^2 exactly.
    T p0, p1, p2, p3, p4, p5, q0, q1, q2, q3, q4, q5;
    two_prod(x.c0, y.c0, p0, q0);
    two_prod(x.c0, y.c1, p1, q1);
    two_prod(x.c1, y.c0, p2, q2);
    two_prod(x.c0, y.c2, p3, q3);
    two_prod(x.c1, y.c1, p4, q4);
    two_prod(x.c2, y.c0, p5, q5);
    // (p1, p2, q0): the order-eps sum and its carry.
    three_sum(p1, p2, q0);
    // Six-three sum of p2, q1, q2, p3, p4, p5 into (s0, s1, s2).
    three_sum(p2, q1, q2);
    three_sum(p3, p4, p5);
    T s0, s1, t0, t1;
    two_sum(p2, p3, s0, t0);
    two_sum(q1, p4, s1, t1);
    T s2 = q2 + p5;
    two_sum(s1, t0, s1, t0);
    s2 += t0 + t1;
    // Order eps^3 and the remaining errors, in plain double, into the fourth
    // component.
    s1 += x.c0 * y.c3 + x.c1 * y.c2 + x.c2 * y.c1 + x.c3 * y.c0 + q0 + q3 + q4 + q5;
    const T s3 = s1 + s2;
    make_quad(p0, p1, s0, s3, T{}, out);
}

}  // namespace mtp4quad_detail

// Renormalises five doubles into a quad.
NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_renormalise(double c0, double c1, double c2, double c3, double c4) {
    Mtp4Quad q;
    mtp4quad_detail::make_quad(c0, c1, c2, c3, c4, q);
    return q;
}

NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_add(const Mtp4Quad& x, const Mtp4Quad& y) {
    Mtp4Quad q;
    mtp4quad_detail::add(x, y, q);
    return q;
}

inline Mtp4Quad mtp4quad_neg(const Mtp4Quad& x) { return Mtp4Quad{-x.c0, -x.c1, -x.c2, -x.c3, x.c4}; }

// x + (-y)
NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_sub(const Mtp4Quad& x, const Mtp4Quad& y) {
    return mtp4quad_add(x, mtp4quad_neg(y));
}

NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_mul(const Mtp4Quad& x, const Mtp4Quad& y) {
    Mtp4Quad q;
    mtp4quad_detail::mul(x, y, q);
    return q;
}

NIMBREL_QUAD_INLINE Mtp4Quad mtp4quad_mul_double(const Mtp4Quad& x, double d) {
    Mtp4Quad q;
    mtp4quad_detail::mul_double(x, d, q);
    return q;
}

// Lane by lane, what mtp4quad_add and mtp4quad_mul give; `out` may be
// either input.
template <class V>
NIMBREL_QUAD_INLINE void mtp4quad_add(const Mtp4QuadLanes<V>& x, const Mtp4QuadLanes<V>& y,
                                      Mtp4QuadLanes<V>& out) {
    mtp4quad_detail::add(x, y, out);
}
template <class V>
NIMBREL_QUAD_INLINE void mtp4quad_mul(const Mtp4QuadLanes<V>& x, const Mtp4QuadLanes<V>& y,
                                      Mtp4QuadLanes<V>& out) {
    mtp4quad_detail::mul(x, y, out);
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
