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

void soap_solid_harmonics_spherical(double x, double y, double z, std::int32_t l_max, const double* norms,
                                    double* out, double* p) {
    const int l1 = l_max + 1;
    const double r2 = x * x + y * y + z * z;
    if (r2 == 0.0) {
        std::fill(out, out + l1 * l1, 0.0);
        out[0] = kY00;
        return;
    }
    const double r = std::sqrt(r2);
    const double ct = std::min(1.0, std::max(-1.0, z / r));
    const double st = std::sqrt(std::max((x * x + y * y) / r2, 0.0));
    double pmm = 1.0;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) pmm = -(2.0 * m - 1.0) * st * pmm;
        p[m * l1 + m] = pmm;
        if (m + 1 <= l_max) p[(m + 1) * l1 + m] = (2.0 * m + 1.0) * ct * pmm;
        for (int l = m + 2; l <= l_max; ++l)
            p[l * l1 + m] = ((2.0 * l - 1.0) * ct * p[(l - 1) * l1 + m] -
                             (l + m - 1.0) * p[(l - 2) * l1 + m]) /
                            (l - m);
    }
    const double rho = std::sqrt(x * x + y * y);
    double cphi = 1.0, sphi = 0.0;
    if (rho != 0.0) {
        cphi = x / rho;
        sphi = y / rho;
    }
    double cm[kMaxL + 1], sm[kMaxL + 1];
    cm[0] = 1.0;
    sm[0] = 0.0;
    for (int m = 1; m <= l_max; ++m) {
        cm[m] = cm[m - 1] * cphi - sm[m - 1] * sphi;
        sm[m] = sm[m - 1] * cphi + cm[m - 1] * sphi;
    }
    for (int l = 0; l <= l_max; ++l) {
        const double rl = l == 0 ? 1.0 : std::pow(r, l);
        double* row = out + l * l + l;
        row[0] = rl * (norms[l * l1] * p[l * l1]);
        for (int m = 1; m <= l; ++m) {
            const double a = kSqrt2 * norms[l * l1 + m] * p[l * l1 + m];
            row[-m] = rl * (a * cm[m]);
            row[m] = rl * (a * sm[m]);
        }
    }
}

void soap_solid_harmonics(double x, double y, double z, std::int32_t l_max, const double* norms,
                          double* out, double* scratch) {
    if (l_max <= 6)
        soap_solid_harmonics_polynomial(x, y, z, l_max, norms, out, scratch);
    else
        soap_solid_harmonics_spherical(x, y, z, l_max, norms, out, scratch);
}

}  // namespace nimbrel
