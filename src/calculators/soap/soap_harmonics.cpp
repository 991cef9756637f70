#include "calculators/soap/soap_harmonics.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {
constexpr int kMaxL = 20;

struct Reciprocals {
    double v[kMaxL + 1];
    Reciprocals() {
        v[0] = 0.0;
        for (int k = 1; k <= kMaxL; ++k) v[k] = 1.0 / k;
    }
};
const Reciprocals kReciprocal;

// Cartesian form: r^l P_l^m(cos t) cos(m phi) = Q_lm(z, r^2) * Re((x + iy)^m),
// where Q obeys the Legendre recursion with cos t -> z, 1 -> r^2 and without
// the sin t factors, which live in (x + iy)^m. No division by r, so r = 0 is
// an ordinary point. Written once for a scalar and once for a pair of
// points in the two lanes of a vector: each lane performs the scalar steps.
template <class V, class Store>
void polynomial_harmonics(V x, V y, V z, int l_max, const double* norms, V* q, Store store) {
    const int l1 = l_max + 1;
    const V r2 = x * x + y * y + z * z;
    const V zero = x - x;  // +0 in every lane (x is finite)
    V cm[kMaxL + 1], sm[kMaxL + 1];
    cm[0] = zero + 1.0;
    sm[0] = zero;
    for (int m = 1; m <= l_max; ++m) {
        cm[m] = x * cm[m - 1] - y * sm[m - 1];
        sm[m] = x * sm[m - 1] + y * cm[m - 1];
    }
    double qmm = 1.0;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) qmm = -(2.0 * m - 1.0) * qmm;
        q[m * l1 + m] = zero + qmm;
        if (m + 1 <= l_max) q[(m + 1) * l1 + m] = (2.0 * m + 1.0) * z * qmm;
        for (int l = m + 2; l <= l_max; ++l)
            q[l * l1 + m] = ((2.0 * l - 1.0) * z * q[(l - 1) * l1 + m] -
                             (l + m - 1.0) * r2 * q[(l - 2) * l1 + m]) *
                            kReciprocal.v[l - m];
    }
    for (int l = 0; l <= l_max; ++l) {
        const int centre = l * l + l;  // the m = 0 entry of degree l
        store(centre, norms[l * l1] * q[l * l1]);
        for (int m = 1; m <= l; ++m) {
            const V a = kSqrt2 * norms[l * l1 + m] * q[l * l1 + m];
            store(centre - m, a * cm[m]);
            store(centre + m, a * sm[m]);
        }
    }
}

}  // namespace

void soap_solid_harmonics_polynomial(double x, double y, double z, std::int32_t l_max, const double* norms,
                                     double* out, double* q) {
    polynomial_harmonics<double>(x, y, z, l_max, norms, q, [out](int k, double v) { out[k] = v; });
}

void soap_solid_harmonics_polynomial_pair(const double* x, const double* y, const double* z,
                                          std::int32_t l_max, const double* norms, double* out0,
                                          double* out1) {
    using simd::v2d;
    v2d q[(kMaxL + 1) * (kMaxL + 1)];
    const v2d vx = {x[0], x[1]}, vy = {y[0], y[1]}, vz = {z[0], z[1]};
    polynomial_harmonics<v2d>(vx, vy, vz, l_max, norms, q, [out0, out1](int k, v2d v) {
        out0[k] = v[0];
        out1[k] = v[1];
    });
}

namespace {

// The recursion in spherical coordinates, written once for a scalar and once
// for a pair of points in the two lanes of a vector (each lane performs the
// scalar steps). `Lane` reaches one lane for the steps that stay scalar: the
// square roots, the azimuth of a point on the z axis and pow. The caller has
// handled r = 0.
template <class V, class Lane, class Store>
void spherical_harmonics(V x, V y, V z, int l_max, const double* norms, V* p, Lane lanes, Store store) {
    const int l1 = l_max + 1;
    const V zero = x - x;  // +0 in every lane (x is finite)
    const V one = zero + 1.0;
    const V r2 = x * x + y * y + z * z;
    const V r = lanes([](double v) { return std::sqrt(v); }, r2);
    // cos t = std::min(1.0, std::max(-1.0, z / r)) and
    // sin t = std::sqrt(std::max((x^2 + y^2) / r^2, 0.0)), the selections
    // spelled out so that they also work lane by lane.
    const V zr = z / r;
    const V lower = zero - 1.0;
    const V clamped_low = lower < zr ? zr : lower;
    const V ct = clamped_low < one ? clamped_low : one;
    const V q = (x * x + y * y) / r2;
    const V st = lanes([](double v) { return std::sqrt(v); }, q < zero ? zero : q);
    V pmm = one;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) pmm = -(2.0 * m - 1.0) * st * pmm;
        p[m * l1 + m] = pmm;
        if (m + 1 <= l_max) p[(m + 1) * l1 + m] = (2.0 * m + 1.0) * ct * pmm;
        for (int l = m + 2; l <= l_max; ++l)
            p[l * l1 + m] = ((2.0 * l - 1.0) * ct * p[(l - 1) * l1 + m] -
                             (l + m - 1.0) * p[(l - 2) * l1 + m]) /
                            static_cast<double>(l - m);
    }
    const V rho = lanes([](double v) { return std::sqrt(v); }, x * x + y * y);
    // On the z axis the azimuth is taken as 0.
    const V cphi = rho != zero ? x / rho : one;
    const V sphi = rho != zero ? y / rho : zero;
    V cm[kMaxL + 1], sm[kMaxL + 1];
    cm[0] = one;
    sm[0] = zero;
    for (int m = 1; m <= l_max; ++m) {
        cm[m] = cm[m - 1] * cphi - sm[m - 1] * sphi;
        sm[m] = sm[m - 1] * cphi + cm[m - 1] * sphi;
    }
    for (int l = 0; l <= l_max; ++l) {
        const V rl = l == 0 ? one : lanes([l](double v) { return std::pow(v, l); }, r);
        const int centre = l * l + l;
        store(centre, rl * (norms[l * l1] * p[l * l1]));
        for (int m = 1; m <= l; ++m) {
            const V a = kSqrt2 * norms[l * l1 + m] * p[l * l1 + m];
            store(centre - m, rl * (a * cm[m]));
            store(centre + m, rl * (a * sm[m]));
        }
    }
}

struct ScalarLane {
    template <class F>
    double operator()(F f, double v) const {
        return f(v);
    }
};
struct PairLanes {
    template <class F>
    simd::v2d operator()(F f, simd::v2d v) const {
        return simd::v2d{f(v[0]), f(v[1])};
    }
};

}  // namespace

void soap_solid_harmonics_spherical(double x, double y, double z, std::int32_t l_max, const double* norms,
                                    double* out, double* p) {
    const int l1 = l_max + 1;
    const double r2 = x * x + y * y + z * z;
    if (r2 == 0.0) {
        std::fill(out, out + l1 * l1, 0.0);
        out[0] = kY00;
        return;
    }
    spherical_harmonics<double>(x, y, z, l_max, norms, p, ScalarLane(),
                                [out](int k, double v) { out[k] = v; });
}

void soap_solid_harmonics_spherical_pair(const double* x, const double* y, const double* z,
                                         std::int32_t l_max, const double* norms, double* out0,
                                         double* out1) {
    using simd::v2d;
    if (x[0] * x[0] + y[0] * y[0] + z[0] * z[0] == 0.0 || x[1] * x[1] + y[1] * y[1] + z[1] * z[1] == 0.0) {
        double scratch[(kMaxL + 1) * (kMaxL + 1)];
        soap_solid_harmonics_spherical(x[0], y[0], z[0], l_max, norms, out0, scratch);
        soap_solid_harmonics_spherical(x[1], y[1], z[1], l_max, norms, out1, scratch);
        return;
    }
    v2d p[(kMaxL + 1) * (kMaxL + 1)];
    const v2d vx = {x[0], x[1]}, vy = {y[0], y[1]}, vz = {z[0], z[1]};
    spherical_harmonics<v2d>(vx, vy, vz, l_max, norms, p, PairLanes(), [out0, out1](int k, v2d v) {
        out0[k] = v[0];
        out1[k] = v[1];
    });
}

void soap_solid_harmonics(double x, double y, double z, std::int32_t l_max, const double* norms,
                          double* out, double* scratch) {
    if (l_max <= 6)
        soap_solid_harmonics_polynomial(x, y, z, l_max, norms, out, scratch);
    else
        soap_solid_harmonics_spherical(x, y, z, l_max, norms, out, scratch);
}

}  // namespace nimbrel
