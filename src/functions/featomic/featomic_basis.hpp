#pragma once
// The numerical building blocks of the Featomic-style descriptors: the
// orthonormalised Gaussian-type radial basis of one angular channel, the
// integrals of a Gaussian atom density against it, the confluent
// hypergeometric function those integrals need, and real spherical harmonics.
#include <cstdint>
#include <vector>

#include "core/simd.hpp"

namespace nimbrel {

// One angular channel's basis. Widths, overlap and `rows` do not depend on l;
// only `l`, `gamma_n` and `gamma_l` do.
struct GtoRadialBasis {
    std::int32_t count = 0;
    double radius = 0.0;
    std::int32_t l = 0;
    std::vector<double> sigmas;
    std::vector<double> exponents;
    std::vector<double> gamma_n;     // Gamma((l + n + 3) / 2)
    std::vector<double> lode_scale;  // 2^(n/2) sigma_n^(n+3)
    double gamma_l = 0.0;            // Gamma(l + 3/2)
    // rows[n][m]: the weight of primitive n in orthonormal function m.
    std::vector<std::vector<double>> rows;
    // What the integrals need of (l, n) alone, formed once here: h = (l + n + 3) / 2,
    // beta = l + 3/2, beta - h and h - beta, and how many terms of the 30-term
    // large-z series can be non-zero (every later term is an exact zero).
    double beta = 0.0;
    std::vector<double> h;
    std::vector<double> beta_minus_h;
    std::vector<double> h_minus_beta;
    std::vector<std::int32_t> asymptotic_terms;
    // gamma_n[n] / gamma_l, the power series' factor.
    std::vector<double> gamma_ratio;
};

// Gamma(x), refused with "Featomic radial basis is numerically singular"
// unless it is positive and finite.
double checked_gamma(double x);

// Throws "Featomic radial basis is numerically singular" or the overlap's
// singular-matrix message; a failed build leaves the basis without rows.
void build_gto_radial_basis(GtoRadialBasis& basis, std::int32_t count, std::int32_t l, double radius);

// The basis.count integrals of a Gaussian density of width `density_width`
// at distance r, for the basis's channel. `raw` is scratch.
void gto_radial_integral(const GtoRadialBasis& basis, std::vector<double>& out, std::vector<double>& raw,
                         double r, double density_width);

// The integrals of every basis of `bases` (all of one count and radius) at
// once: out[c * count + n] equals gto_radial_integral of bases[c], bit for bit.
void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out, double r,
                          double density_width);
// The same on lanes of the given width (the values do not depend on it).
void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out, double r,
                          double density_width, simd::VectorWidth width);

// The same at each of `pairs` distances r[q]: out[(q * bases.size() + c) *
// count + n] equals gto_radial_integral of bases[c] at r[q], bit for bit.
void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, std::vector<double>& out,
                          const double* r, std::size_t pairs, double density_width,
                          simd::VectorWidth width);
// The same into pairs * bases.size() * count values from `out` on.
void gto_radial_integrals(const std::vector<GtoRadialBasis>& bases, double* out, const double* r,
                          std::size_t pairs, double density_width, simd::VectorWidth width);

// Throws "Featomic radial integral overflow" unless every value is finite:
// results whose terms overflowed are refused, never returned.
void check_featomic_values(const double* values, std::size_t count);

// 1F1(a; b; z). Throws "Featomic radial integral overflow" when a series does
// not give a finite, converged value.
double hyp1f1(double a, double b, double z);

// The (l_max + 1)^2 real harmonics of the direction of v at y[l^2 + l + m]; a
// vector shorter than 1e-6 counts as +z. `p` is scratch.
void real_spherical_harmonics(const double* v, std::int32_t l_max, std::vector<double>& y,
                              std::vector<double>& p);

}  // namespace nimbrel
