/*
 * Checks a SoapOptions value and derives the tables that every centre of one call shares.
 * check_soap_options throws on the first rule that fails. build_soap_basis_tables indexes alphas,
 * betas and radial_values directly, so it relies on the sizes that the check enforces. It fills
 * the degree factors and harmonic norms, then either the polynomial projection or the Gaussian
 * coefficients, exponents, mixing matrix and shared-exponent slots. Cache keys hash sigma, l_max,
 * n_max and the basis lists, and the parameter vectors hold those same values in full so that
 * equal keys can be confirmed.
 */
#include "calculators/soap/soap_options.hpp"

#include <math.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"

namespace nimbrel {

namespace {

bool finite(double v) { return std::isfinite(v); }

// Both +0.0 and -0.0 map to 0, so the two zeros hash and compare as one value. Every other double
// keeps its exact bit pattern, so two values that differ only in the last bit still give different
// words.
std::uint64_t bits_or_zero(double x) {
    if (x == 0.0) return 0;
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// lgamma writes the global signgam, a data race between calculators on two
// threads; the reentrant form returns the sign instead.
double log_gamma(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

// k = 1/(2 sigma^2). For example, sigma = 1 gives 0.5 and sigma = 0.5 gives 2.
double gaussian_width_factor(double sigma) { return 1.0 / (2.0 * sigma * sigma); }

// a = (k + alpha)^-(l + 1.5) * k^l, where the caller passes k^l built by repeated multiplication.
// For example, k = 0.5, alpha = 0.5, l = 0 gives 1^-1.5 * 1 = 1.
double gto_coefficient(double k, double k_pow_l, std::int32_t l, double alpha) {
    return std::pow(k + alpha, -static_cast<double>(l) - 1.5) * k_pow_l;
}

// b = alpha k / (k + alpha). For example, k = alpha = 0.5 gives 0.25 / 1 = 0.25.
double gto_exponent(double k, double alpha) { return alpha * k / (k + alpha); }

// The largest distance a neighbour entry can have: pairs satisfy
// r^2 <= rc * rc, and the square root is monotone.
double largest_squared_distance(const SoapOptions& o) {
    const double rc = soap_neighbor_cutoff(o);
    return rc * rc;
}

}  // namespace

double soap_neighbor_cutoff(const SoapOptions& o) { return o.sigma * 3.7169221888498383 + o.r_cut; }

std::int64_t soap_channel_count(const SoapOptions& o) {
    // SpeciesSum folds every species into one channel; every other mode keeps one channel per
    // species, so an empty species list gives zero channels.
    return o.compression == kSoapSpeciesSum ? 1 : static_cast<std::int64_t>(o.species.size());
}

// Each of the l_max + 1 degrees holds `pairs` values. For example, with s = 3 species, n = 2 and
// l_max = 1, the uncompressed case gives sn = 6, pairs = 21, and 42 values in all.
std::int64_t soap_feature_count(const SoapOptions& o) {
    const std::int64_t s = static_cast<std::int64_t>(o.species.size());
    const std::int64_t n = o.n_max;
    std::int64_t pairs;
    switch (o.compression) {
        // Upper triangle of one n x n channel. For n = 2 that is 3.
        case kSoapSpeciesSum: pairs = checked_mul(n, checked_add(n, 1)) / 2; break;
        // Every species against the summed channel is a full n x n square, so the count is s * n *
        // n.
        case kSoapSpeciesVsSum: pairs = checked_product(s, n, n); break;
        // One triangle per species: s * n(n+1)/2.
        case kSoapSpeciesDiagonal: pairs = checked_mul(checked_mul(s, n), checked_add(n, 1)) / 2; break;
        default: {
            const std::int64_t sn = checked_mul(s, n);
            // Upper triangle over the combined (species, radial) index of length s*n.
            pairs = checked_mul(sn, checked_add(sn, 1)) / 2;
        }
    }
    return checked_mul(checked_add(o.l_max, 1), pairs);
}

void check_soap_options(const SoapOptions& o) {
    // Bounds that the tables and layouts rely on: l_max from 0 to 20, compression from 0 to 3, and
    // one species weight per species.
    const bool basic = positive_finite(o.r_cut) && positive_finite(o.sigma) && o.n_max >= 1 &&
                       o.l_max >= 0 && o.l_max <= 20 && o.num_threads >= 0 &&
                       (o.radial_basis == kSoapGto || o.radial_basis == kSoapPolynomial) &&
                       o.compression >= 0 && o.compression <= 3 &&
                       o.species_weights.size() == o.species.size();
    if (!basic) fail("invalid SOAP parameters");

    const std::int64_t n = o.n_max, l1 = std::int64_t(o.l_max) + 1;
    // The polynomial basis needs at least two grid points, one weight per point, and n*G basis
    // values. The Gaussian basis needs (L+1)*n alphas and (L+1)*n*n betas.
    if (o.radial_basis == kSoapPolynomial) {
        const std::size_t g = o.radial_grid.size();
        if (g < 2 || o.radial_weights.size() != g ||
            !length_is(o.radial_values.size(), n, static_cast<std::int64_t>(g)))
            fail("invalid SOAP polynomial radial basis size");
    } else {
        if (!length_is(o.alphas.size(), l1, n) || !length_is(o.betas.size(), l1, n, n))
            fail("invalid SOAP radial basis size");
    }

    if (!all_finite(o.alphas) || !all_finite(o.betas)) fail("SOAP radial basis must be finite");
    // Every grid point must lie in [0, r_cut]; this loop runs whatever the basis.
    for (double r : o.radial_grid)
        if (!non_negative_finite(r) || r > o.r_cut)
            fail("SOAP polynomial radial grid must be finite and in range");
    for (double w : o.radial_weights)
        if (!positive_finite(w)) fail("SOAP polynomial radial weights must be positive and finite");
    if (!all_finite(o.radial_values)) fail("SOAP polynomial radial basis must be finite");
    if (!all_finite(o.species_weights)) fail("SOAP species weights must be finite");

    // The function parameters are checked only when a weighting function is enabled; otherwise
    // they are ignored here.
    if (o.weighting_has_function) {
        const bool ok = o.weighting_function >= kSoapWeightPoly && o.weighting_function <= kSoapWeightExp &&
                        positive_finite(o.weighting_r0) && non_negative_finite(o.weighting_c) &&
                        non_negative_finite(o.weighting_d) && non_negative_finite(o.weighting_m);
        // c / (d + x^m) at the centre's own image is c / d unless w0 replaces
        // it: infinite (or 0/0) for d = 0, and overflowing for a subnormal d.
        const bool infinite_self = o.weighting_function == kSoapWeightPow && o.weighting_m > 0.0 &&
                                   !o.weighting_has_w0 && !std::isfinite(o.weighting_c / o.weighting_d);
        // c / (d + e^-x) grows with r; with d = 0 it is c / 0 once e^-x
        // underflows inside the cutoff. An infinite cutoff is refused later
        // by the neighbour search.
        bool infinite_far = false;
        const double r2_max = largest_squared_distance(o);
        // With an infinite cutoff this far-distance test is skipped. x = rc / r0, so sigma = 1,
        // r_cut = 6 and r0 = 1 give an exp(-x) that is small but nonzero; the test only fails with
        // d = 0 once exp(-x) underflows to zero.
        if (ok && o.weighting_function == kSoapWeightExp && std::isfinite(r2_max)) {
            const double x = std::sqrt(r2_max) / o.weighting_r0;
            infinite_far = !std::isfinite(o.weighting_c / (o.weighting_d + std::exp(-x)));
        }
        if (!ok || infinite_self || infinite_far) fail("invalid SOAP weighting parameters");
    }
    if (o.weighting_has_w0 && !non_negative_finite(o.weighting_w0)) fail("invalid SOAP w0 weighting");

    // Beyond the checks above, which keep their order: a sigma so small that
    // 1/(2 sigma^2) overflows leaves no finite Gaussian to expand.
    if (!std::isfinite(gaussian_width_factor(o.sigma))) fail("invalid SOAP parameters");

    // The closed-form overlaps must themselves be finite: an exponent at or
    // below -1/(2 sigma^2), or one that overflows the power, has no overlap;
    // a negative exponent above it gives a Gaussian that grows with r, which
    // must stay finite out to the cutoff.
    if (o.radial_basis == kSoapGto) {
        // For each (l, i), the coefficient, the exponent and the Gaussian value a * exp(-b r^2) at
        // the largest neighbour distance must all be finite. k_pow_l is advanced after each degree
        // so that it equals k^l for the alphas of that degree.
        const double k = gaussian_width_factor(o.sigma);
        const double r2_max = largest_squared_distance(o);
        double k_pow_l = 1.0;
        for (std::int32_t l = 0; l <= o.l_max; ++l) {
            for (std::int64_t i = 0; i < n; ++i) {
                const double alpha = o.alphas[static_cast<std::size_t>(l * n + i)];
                const double a = gto_coefficient(k, k_pow_l, l, alpha), b = gto_exponent(k, alpha);
                // A negative b makes exp(-b r^2) grow with r, which is why the value at the cutoff
                // is tested. The test is waived when the cutoff is infinite.
                const bool far_finite = !std::isfinite(r2_max) || finite(a * std::exp(-b * r2_max));
                if (!finite(a) || !finite(b) || !far_finite) fail("SOAP radial basis must be finite");
            }
            k_pow_l *= k;
        }
    }
}

// The key starts from sigma's bits, folds in l_max and n_max, then folds in every value of every
// list. List lengths are not mixed in, which is one reason soap_cache_params records them.
std::uint64_t soap_cache_key(double sigma, std::int32_t l_max, std::int32_t n_max,
                             std::initializer_list<const std::vector<double>*> lists) {
    std::uint64_t h = bits_or_zero(sigma);
    for (std::int32_t v : {l_max, n_max}) {
        // The offset is added in 32-bit arithmetic, so it wraps modulo 2^32 before being widened
        // to 64 bits.
        const std::uint64_t t = static_cast<std::uint32_t>(static_cast<std::uint32_t>(v) + 0x9E3779B9u);
        h ^= (h << 6) + t + (h >> 2);
    }
    for (const std::vector<double>* list : lists)
        for (double x : *list) h ^= (h << 6) + (h >> 2) + bits_or_zero(x);
    return h;
}

std::vector<std::uint64_t> soap_cache_params(double sigma, std::int32_t l_max, std::int32_t n_max,
                                             std::initializer_list<const std::vector<double>*> lists) {
    // The words are sigma's bits, then l_max and n_max as unsigned 32-bit values, then each list's
    // length followed by its values. For example, three alphas give 3 + 1 + 3 = 7 words.
    std::vector<std::uint64_t> p = {bits_or_zero(sigma), static_cast<std::uint32_t>(l_max),
                                    static_cast<std::uint32_t>(n_max)};
    for (const std::vector<double>* list : lists) {
        p.push_back(list->size());
        for (double x : *list) p.push_back(bits_or_zero(x));
    }
    return p;
}

SoapBasisTables build_soap_basis_tables(const SoapOptions& o) {
    SoapBasisTables t;
    t.species_index = build_species_index_map(o.species);
    t.species_index.max_load_factor(1.0f);

    const std::int32_t lmax = o.l_max;
    const std::size_t l1 = static_cast<std::size_t>(lmax) + 1;
    const std::size_t n = static_cast<std::size_t>(o.n_max);

    t.l_factors.resize(l1);
    // For example, l = 0 gives pi * sqrt(8), about 8.89.
    for (std::int32_t l = 0; l <= lmax; ++l) t.l_factors[l] = kPi * std::sqrt(8.0 / (2.0 * l + 1.0));

    // Only entries with m >= 0 are filled, in rows of stride L+1. The factorial ratio
    // (l-m)!/(l+m)! is formed through log gamma. For example, l = m = 1 gives sqrt(3/(4pi) * 1/2).
    t.harmonic_norms.assign(l1 * l1, 0.0);
    for (std::int32_t l = 0; l <= lmax; ++l)
        for (std::int32_t m = 0; m <= l; ++m)
            t.harmonic_norms[l * l1 + m] = std::sqrt(
                (2.0 * l + 1.0) / kFourPi * std::exp(log_gamma(l - m + 1.0) - log_gamma(l + m + 1.0)));

    if (o.radial_basis == kSoapPolynomial) {
        const std::size_t g = o.radial_grid.size();
        t.poly_cache_key = soap_cache_key(o.sigma, o.l_max, o.n_max, {&o.radial_grid, &o.radial_values});
        t.poly_cache_params = soap_cache_params(o.sigma, o.l_max, o.n_max,
                                                {&o.radial_grid, &o.radial_values});
        // Each quadrature weight is scaled by r^2 at its grid point.
        t.poly_weights.resize(g);
        for (std::size_t k = 0; k < g; ++k)
            t.poly_weights[k] = o.radial_weights[k] * o.radial_grid[k] * o.radial_grid[k];
        // The product of weight and basis value is stored as [k*n + i], transposing radial_values
        // from its n*G order so that a grid point's n values are contiguous.
        t.poly_projection.resize(
            checked_product(static_cast<std::int64_t>(g), static_cast<std::int64_t>(n)));
        for (std::size_t k = 0; k < g; ++k)
            for (std::size_t i = 0; i < n; ++i)
                t.poly_projection[k * n + i] = t.poly_weights[k] * o.radial_values[i * g + k];
    } else {
        const double kk = gaussian_width_factor(o.sigma);
        const std::size_t count = l1 * n;
        t.gto_coefficients.resize(count);
        t.gto_exponents.resize(count);
        double k_pow_l = 1.0;
        for (std::int32_t l = 0; l <= lmax; ++l) {
            for (std::size_t i = 0; i < n; ++i) {
                const double alpha = o.alphas[l * n + i];
                t.gto_coefficients[l * n + i] = gto_coefficient(kk, k_pow_l, l, alpha);
                t.gto_exponents[l * n + i] = gto_exponent(kk, alpha);
            }
            k_pow_l *= kk;
        }
        t.gto_cache_key = soap_cache_key(o.sigma, o.l_max, o.n_max, {&o.alphas});
        t.gto_cache_params = soap_cache_params(o.sigma, o.l_max, o.n_max, {&o.alphas});

        // For each degree, the betas matrix is transposed (output and primitive indices swapped)
        // and scaled by gto_prefactor.
        t.gto_mixing.resize(l1 * n * n);
        for (std::size_t l = 0; l < l1; ++l)
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t ip = 0; ip < n; ++ip)
                    t.gto_mixing[(l * n + i) * n + ip] = t.gto_prefactor * o.betas[(l * n + ip) * n + i];

        // Exact bit equality: the shared exponential is the very value each
        // (l, i) would compute on its own.
        t.gto_exponent_slot.resize(count);
        // Exponents are deduplicated by a linear search on exact bytes, so +0.0 and -0.0 stay
        // distinct. For example, exponents [0.25, 0.5, 0.25] give unique values [0.25, 0.5] and
        // slots [0, 1, 0].
        for (std::size_t q = 0; q < count; ++q) {
            const double b = t.gto_exponents[q];
            std::size_t u = 0;
            for (; u < t.gto_unique_exponents.size(); ++u)
                if (std::memcmp(&t.gto_unique_exponents[u], &b, sizeof b) == 0) break;
            if (u == t.gto_unique_exponents.size()) t.gto_unique_exponents.push_back(b);
            t.gto_exponent_slot[q] = static_cast<std::int32_t>(u);
        }
    }
    t.gto_prefactor = kPiToThreeHalves;
    return t;
}

}  // namespace nimbrel
