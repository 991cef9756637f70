/*
 * Turns each neighbour of a centre into a smeared density expanded over a per-species radial basis
 * (polynomials, with an optional Gaussian as the last function) times complex spherical harmonics,
 * and derives the power spectrum from those coefficients. Callers build the tables once from the
 * options, then make a coefficient set from them; per centre they clear it, expand the centre and
 * each neighbour, add the Gaussian centre term where that basis is used, and read the power
 * spectrum. The tables keep a pointer to the options, so the options must outlive them. A probe
 * runs the same steps on single atoms at chosen distances to learn whether the spectrum stays
 * finite.
 */
#include "calculators/soap_turbo/soap_turbo_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/radial_overlap.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {

// Formed from correctly rounded square roots, so every platform agrees.
const double kSqrtTwoOverPi = std::sqrt(2.0 / kPi);
const double kSqrtPiOverTwo = std::sqrt(kPi / 2.0);
const double kPiToQuarter = std::sqrt(kSqrtPi);

// Returns a double so that the ratios in the harmonic norms, which need factorials up to l_max +
// l_max, are formed without integer overflow; n of 0 or 1 gives 1.
double factorial(int n) {
    double f = 1.0;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

// Any n <= 1 gives 1, which the Legendre seed relies on for m = 0, where it asks for the double
// factorial of -1; for example, 5 gives 5 * 3 = 15.
double double_factorial(int n) {
    double f = 1.0;
    for (int i = n; i > 1; i -= 2) f *= i;
    return f;
}

// Overlaps of polynomial j with the Gaussian of width sigma (reduced units).
std::vector<double> gaussian_overlaps(std::int32_t n_poly, double sigma) {
    // Room for three more entries than polynomials, because polynomial j reads the entry at j + 3;
    // with no polynomials the empty result returns before erf is evaluated.
    std::vector<double> ov(static_cast<std::size_t>(n_poly));
    if (n_poly == 0) return ov;
    std::vector<double> lam(static_cast<std::size_t>(n_poly) + 3);
    const double s2 = sigma * sigma;
    // The first two entries seed a three-term recurrence in which each entry comes from the two
    // before it, scaled by s2.
    lam[0] = sigma * kSqrtPiOverTwo * std::erf(1.0 / (sigma * kSqrt2));
    lam[1] = lam[0] - s2;
    for (std::size_t q = 2; q < lam.size(); ++q) lam[q] = lam[q - 1] + double(q - 1) * s2 * lam[q - 2] - s2;
    // The same sqrt(2j + 7) factor normalises the polynomials in the overlap matrix and in the
    // expansion, so the three places must change together.
    const double front = kSqrt2 / (std::sqrt(sigma) * kPiToQuarter);
    for (std::int32_t j = 0; j < n_poly; ++j) ov[j] = front * std::sqrt(2.0 * j + 7.0) * lam[j + 3];
    return ov;
}

}  // namespace

// Row-major n x n overlap matrix. Polynomial pairs have 1 on the diagonal and sqrt((2i+7)(2j+7)) /
// (i+j+7) off it; for example i = 0, j = 1 gives sqrt(63) / 8, about 0.992. When the Gaussian is
// the last function, its row and column hold the Gaussian overlaps and its diagonal entry is 1.
std::vector<double> soap_turbo_overlap_matrix(std::int32_t n, bool gaussian_last, double sigma) {
    const std::int32_t n_poly = gaussian_last ? n - 1 : n;
    std::vector<double> s(static_cast<std::size_t>(n) * n, 0.0);
    for (std::int32_t i = 0; i < n_poly; ++i)
        for (std::int32_t j = 0; j < n_poly; ++j)
            s[i * n + j] = i == j ? 1.0 : std::sqrt(double((2 * i + 7) * (2 * j + 7))) / double(i + j + 7);
    if (gaussian_last) {
        const std::vector<double> ov = gaussian_overlaps(n_poly, sigma);
        s[(n - 1) * n + (n - 1)] = 1.0;
        for (std::int32_t j = 0; j < n_poly; ++j) s[j * n + (n - 1)] = s[(n - 1) * n + j] = ov[j];
    }
    return s;
}

// Species k's basis in units of the hard cutoff. The inverse square root of the overlap mixes the
// raw basis values into orthonormal ones, and the Gaussian overlaps are kept for the centre term,
// which reads them later.
SoapTurboSpeciesBasis build_soap_turbo_species_basis(const SoapTurboOptions& o, std::size_t k) {
    SoapTurboSpeciesBasis b;
    b.alpha_max = o.alpha_max[k];
    b.gaussian_last = o.basis == kSoapTurboPoly3Gauss;
    b.sigma_ratio = o.atom_sigma_r[k] / o.rcut_hard;
    SquareMatrix overlap;
    overlap.n = b.alpha_max;
    overlap.values = soap_turbo_overlap_matrix(b.alpha_max, b.gaussian_last, b.sigma_ratio);
    SquareMatrix w;
    radial_overlap_inverse_sqrt(w, overlap);
    b.inverse_sqrt_overlap = std::move(w.values);
    if (b.gaussian_last) b.gaussian_overlap = gaussian_overlaps(b.alpha_max - 1, b.sigma_ratio);
    return b;
}

SoapTurboTables build_soap_turbo_tables(const SoapTurboOptions& o) {
    SoapTurboTables t;
    t.options = &o;
    // starts holds prefix sums of alpha_max, so species k owns radial rows [starts[k],
    // starts[k+1]); alpha_max {3, 5} gives starts {0, 3, 8} and n_radial 8.
    t.starts.push_back(0);
    for (std::size_t k = 0; k < o.species.size(); ++k) {
        t.bases.push_back(build_soap_turbo_species_basis(o, k));
        t.starts.push_back(t.starts.back() + o.alpha_max[k]);
    }
    t.n_radial = t.starts.back();
    const int L = o.l_max;
    // Only m >= 0 is stored, at index l(l+1)/2 + m; l_max 2 gives 6 entries.
    t.n_lm = (L + 1) * (L + 2) / 2;
    t.harmonic_norms.resize(static_cast<std::size_t>(t.n_lm));
    for (int l = 0; l <= L; ++l)
        for (int m = 0; m <= l; ++m)
            t.harmonic_norms[l * (l + 1) / 2 + m] = std::sqrt((2.0 * l + 1.0) / kFourPi * factorial(l - m) /
                                                              factorial(l + m));
    return t;
}

// Scratch is sized for the largest alpha_max, so any species can reuse it. inner and soft get
// three extra entries because the recurrences fill indices up to n_poly + 2.
SoapTurboCoefficients::SoapTurboCoefficients(const SoapTurboTables& t) {
    const std::size_t block = static_cast<std::size_t>(t.n_radial) * static_cast<std::size_t>(t.n_lm);
    re.assign(block, 0.0);
    im.assign(block, 0.0);
    std::int32_t n_max = 0;
    for (const SoapTurboSpeciesBasis& b : t.bases) n_max = std::max(n_max, b.alpha_max);
    radial.assign(static_cast<std::size_t>(n_max), 0.0);
    basis_values.assign(static_cast<std::size_t>(n_max), 0.0);
    inner.assign(static_cast<std::size_t>(n_max) + 3, 0.0);
    soft.assign(static_cast<std::size_t>(n_max) + 3, 0.0);
    angular_re.assign(static_cast<std::size_t>(t.n_lm), 0.0);
    angular_im.assign(static_cast<std::size_t>(t.n_lm), 0.0);
    legendre.assign(static_cast<std::size_t>(t.n_lm), 0.0);
    smearing.assign(static_cast<std::size_t>(t.options->l_max) + 1, 0.0);
}

// Only the coefficient blocks are zeroed; the scratch arrays are rewritten by each expansion
// before they are read.
void SoapTurboCoefficients::clear() {
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
}

// Writes l_max + 1 smearing factors. Degrees 0 and 1 use closed forms in exp(-2z), replaced by
// series for tiny z. At z = 0, pow gives 0 for every l >= 2, so the small branch is taken and the
// recurrence never divides by z.
void soap_turbo_bessel_factors(double z, std::int32_t l_max, double* out) {
    double g0 = 1.0, g1 = 0.0;
    if (z > 0.0) {
        const double e = std::exp(-2.0 * z);
        g0 = std::fabs((1.0 - e) / (2.0 * z));
        g1 = std::fabs(((z + 1.0) * e + z - 1.0) / (2.0 * z * z));
    }
    out[0] = std::sqrt(z) < 1e-7 ? 1.0 - z : g0;
    if (l_max >= 1) out[1] = z / 1000.0 < 1e-7 ? (z - z * z) / 3.0 : g1;
    // The downward-stable closed forms seed the recurrence even where the
    // series values were chosen for degrees 0 and 1.
    double prev2 = g0, prev1 = g1;
    for (int l = 2; l <= l_max; ++l) {
        const double v = std::pow(z, l) / double_factorial(2 * l + 1);
        // The upward recurrence from the two previous values is used only once the series term z^l
        // / (2l+1)!! times l reaches 1e-7.
        const double beta = v * l < 1e-7 ? v : std::fabs(prev2 - prev1 * (2.0 * l - 1.0) / z);
        out[l] = beta;
        prev2 = prev1;
        prev1 = beta;
    }
}

void soap_turbo_expand_neighbor(const SoapTurboTables& t, std::size_t k, const double* disp, bool centre,
                                double r, SoapTurboCoefficients& c) {
    const SoapTurboOptions& o = *t.options;
    const double rc = o.rcut_hard;
    // Atoms at or beyond the hard cutoff contribute nothing.
    if (r >= rc) return;
    const SoapTurboSpeciesBasis& basis = t.bases[k];
    const std::int32_t n = basis.alpha_max;
    const std::int32_t n_poly = basis.gaussian_last ? n - 1 : n;
    double* R = c.radial.data();
    std::fill(R, R + n, 0.0);
    bool radial_zero = true;

    // The centre's own term under the Gaussian basis leaves the radial part zero and returns
    // early; soap_turbo_add_gaussian_centre adds that term separately.
    if (!(centre && basis.gaussian_last)) {
        const double x = r / rc;
        // The radial width grows linearly with distance, in units of the cutoff.
        const double s = (o.atom_sigma_r[k] + o.atom_sigma_r_scaling[k] * r) / rc;
        double a = 1.0 / s;
        bool damped_out = false;
        if (o.amplitude_scaling[k] != 0.0) {
            // Smooth damping that is 1 at x = 0 and 0 at x = 1; x = 0.5 gives 1 - 0.75 + 0.25 =
            // 0.5. A value at or below 1e-10 drops the atom rather than raising a vanishing base
            // to a power.
            const double f = 1.0 - 3.0 * (x * x) + 2.0 * (x * x * x);
            if (f <= 1e-10)
                damped_out = true;
            else
                a = a * std::pow(f, o.amplitude_scaling[k]);
        }
        if (!damped_out) {
            if (centre) a = a * o.central_weight[k];
            if (o.radial_enhancement == kSoapTurboEnhancementLinear)
                a = a * (kSqrtTwoOverPi * s + x);
            else if (o.radial_enhancement == kSoapTurboEnhancementQuadratic)
                a = a * (2.0 * kSqrtTwoOverPi * s * x + x * x + s * s);
        }
        // A zero amplitude, for example from a central weight of 0, also leaves the radial part
        // zero and skips the angular work.
        if (!damped_out && a != 0.0) {
            radial_zero = false;
            const double d = o.rcut_soft / rc;
            const double s2 = s * s;
            const double one_d = 1.0 - d, one_x = 1.0 - x;
            double* J = c.inner.data();
            double* H = c.soft.data();
            const std::int32_t q_end = n_poly + 3;
            if (n_poly > 0) {
                J[0] = kSqrtPiOverTwo * s *
                       (std::erf((d - x) / (s * kSqrt2)) - std::erf(-x / (s * kSqrt2)));
                // tt is set to zero when the soft radius equals the cutoff, so that 1 - d is never
                // a divisor.
                const double tt = d != 1.0 ? s2 * std::exp(-(d - x) * (d - x) / (2.0 * s2)) / one_d : 0.0;
                const double uu = s2 * std::exp(-x * x / (2.0 * s2));
                double pw = one_d;
                J[1] = one_x * J[0] + tt * pw - uu;
                for (std::int32_t q = 2; q < q_end; ++q) {
                    pw = pw * one_d;
                    J[q] = one_x * J[q - 1] + double(q - 1) * s2 * J[q - 2] + tt * pw - uu;
                }
            }
            double w_soft = 0.0;
            // The soft-region term counts only when a soft region exists and the atom lies within
            // four widths inside its edge; otherwise its weight stays 0 and H is zeroed.
            if (d != 1.0 && d - x < 4.0 * s) {
                const double sf2 = one_d * one_d / (o.nf * o.nf);
                const double Q = s2 + sf2;
                w_soft = std::exp(-(d - x) * (d - x) / (2.0 * Q));
                if (w_soft != 0.0 && n_poly >= 1) {
                    // Combines the atom's Gaussian with the soft-edge Gaussian of variance (1-d)^2
                    // / nf^2 into one Gaussian with centre mu and width sp.
                    const double mu = (s2 * d + sf2 * x) / Q;
                    const double sp = one_d * s / o.nf / std::sqrt(Q);
                    const double sp2 = sp * sp;
                    const double one_mu = 1.0 - mu;
                    H[0] = kSqrtPiOverTwo * sp *
                           (std::erf((1.0 - mu) / (sp * kSqrt2)) - std::erf((d - mu) / (sp * kSqrt2)));
                    const double E = std::exp(-(d - mu) * (d - mu) / (2.0 * sp2));
                    H[1] = one_mu * H[0] - sp2 * E;
                    double pw = 1.0;
                    for (std::int32_t q = 2; q < q_end; ++q) {
                        pw = pw * one_d;
                        H[q] = one_mu * H[q - 1] + double(q - 1) * sp2 * H[q - 2] - sp2 * E * pw;
                    }
                } else {
                    std::fill(H, H + q_end, 0.0);
                }
            } else if (n_poly > 0) {
                // H needs zeroing only when polynomials exist, since with none the basis loop
                // below never reads it.
                std::fill(H, H + q_end, 0.0);
            }
            double* b = c.basis_values.data();
            for (std::int32_t j = 0; j < n_poly; ++j) {
                const double norm = std::sqrt(2.0 * j + 7.0);
                // The sum J + w_soft H is shifted by three entries, so J[0..2] serve only as
                // recurrence seeds.
                b[j] = a * (norm * J[j + 3] + w_soft * (norm * H[j + 3]));
            }
            if (basis.gaussian_last) {
                const double sk = basis.sigma_ratio;
                const double h = std::sqrt(sk * sk + s2);
                const double G = std::sqrt(2.0 / sk) * kSqrtPiOverTwo * s * sk / h *
                                 std::exp(-x * x / (2.0 * h * h)) *
                                 (1.0 + std::erf(x * sk / (s * h * kSqrt2))) / kPiToQuarter;
                b[n - 1] = a * G;
            }
            // R = sqrt(rc) * W * b, where W is the row-major inverse square root of the overlap.
            const double sqrt_rc = std::sqrt(rc);
            const double* W = basis.inverse_sqrt_overlap.data();
            for (std::int32_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::int32_t y = 0; y < n; ++y) sum += W[j * n + y] * b[y];
                R[j] = sqrt_rc * sum;
            }
        }
    }
    // A zero radial part adds nothing: the block never holds -0.0, so adding
    // signed zeros could not change it either.
    if (radial_zero) return;

    const int L = o.l_max;
    // The angular width also grows with distance; z and K are the squared distance and the squared
    // cutoff over that width.
    const double sigma_t = o.atom_sigma_t[k] + o.atom_sigma_t_scaling[k] * r;
    const double z = (r / sigma_t) * (r / sigma_t);
    const double K = (rc / sigma_t) * (rc / sigma_t);
    double phi = 0.0, cos_t = 1.0;
    // Below 1e-14 the direction is taken as the +z pole (phi 0, cos 1), so there is no division by
    // a vanishing r; the clamp keeps rounding from pushing cos past ±1 before the sqrt.
    if (!(r < 1e-14)) {
        phi = std::atan2(disp[1], disp[0]);
        cos_t = std::min(1.0, std::max(-1.0, disp[2] / r));
    }
    const double sin_t = std::sqrt(std::max(0.0, 1.0 - cos_t * cos_t));
    double* beta = c.smearing.data();
    soap_turbo_bessel_factors(z, L, beta);

    double* P = c.legendre.data();
    double sin_m = 1.0;  // sin^m theta
    for (int m = 0; m <= L; ++m) {
        if (m > 0) sin_m = sin_m * sin_t;
        // Seeds P_m^m = (-1)^m (2m-1)!! sin^m; for m = 0 this is 1, and P_1^0 then becomes cos
        // theta.
        const double pmm = (m % 2 ? -1.0 : 1.0) * double_factorial(2 * m - 1) * sin_m;
        P[m * (m + 1) / 2 + m] = pmm;
        if (m + 1 <= L) P[(m + 1) * (m + 2) / 2 + m] = (2.0 * m + 1.0) * cos_t * pmm;
        for (int l = m + 2; l <= L; ++l)
            P[l * (l + 1) / 2 + m] = ((2.0 * l - 1.0) * cos_t * P[(l - 1) * l / 2 + m] -
                                      double(l + m - 1) * P[(l - 2) * (l - 1) / 2 + m]) /
                                     double(l - m);
    }
    double* Are = c.angular_re.data();
    double* Aim = c.angular_im.data();
    for (int m = 0; m <= L; ++m) {
        // The imaginary part takes -sin(m phi), so each row holds conjugated harmonics.
        const double cm = std::cos(m * phi), sm = -std::sin(m * phi);
        for (int l = m; l <= L; ++l) {
            const int h = l * (l + 1) / 2 + m;
            const double amp = K * beta[l] * t.harmonic_norms[h] * P[h];
            Are[h] = amp * cm;
            Aim[h] = amp * sm;
        }
    }
    const std::size_t n_lm = static_cast<std::size_t>(t.n_lm);
    // Each radial row j adds 4π R[j] times the angular values into row starts[k] + j; only species
    // k's rows are written, which the probe's block-wise clearing relies on.
    for (std::int32_t j = 0; j < n; ++j) {
        const double f = kFourPi * R[j];
        double* cre = c.re.data() + (static_cast<std::size_t>(t.starts[k]) + j) * n_lm;
        double* cim = c.im.data() + (static_cast<std::size_t>(t.starts[k]) + j) * n_lm;
        simd::add_scaled(cre, Are, f, n_lm);
        simd::add_scaled(cim, Aim, f, n_lm);
    }
}

void soap_turbo_add_gaussian_centre(const SoapTurboTables& t, std::size_t k, SoapTurboCoefficients& c) {
    const SoapTurboOptions& o = *t.options;
    const double cw = o.central_weight[k];
    // A zero central weight adds nothing, whatever the other prefactors are.
    if (cw == 0.0) return;
    const SoapTurboSpeciesBasis& basis = t.bases[k];
    const double rc = o.rcut_hard, sr = o.atom_sigma_r[k], st = o.atom_sigma_t[k];
    double ec = 1.0;
    if (o.radial_enhancement == kSoapTurboEnhancementLinear)
        ec = sr * kSqrtTwoOverPi / rc;
    else if (o.radial_enhancement == kSoapTurboEnhancementQuadratic)
        ec = sr * sr / (rc * rc);
    const double Fc = rc * rc * rc * std::sqrt(sr / 2.0) * ec * cw * (2.0 * kSqrtPi) * kPiToQuarter /
                      (sr * (st * st));
    const std::int32_t n = basis.alpha_max;
    const double* W = basis.inverse_sqrt_overlap.data();
    const std::size_t n_lm = static_cast<std::size_t>(t.n_lm);
    // The centre term is isotropic, so only entry 0 of each row, the l = 0, m = 0 term, changes; W
    // is applied to the Gaussian overlaps with 1 appended for the Gaussian itself.
    for (std::int32_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::int32_t y = 0; y < n; ++y)
            sum += W[j * n + y] * (y < n - 1 ? basis.gaussian_overlap[y] : 1.0);
        c.re[(static_cast<std::size_t>(t.starts[k]) + j) * n_lm] += Fc * sum;
    }
}

namespace {

// Visits the power-spectrum values of the radial pairs p <= q with p in
// [p_begin, p_end) and q in [p, q_end), in feature order (p, then q, then l),
// each formed as the spectrum forms it; stops when visit returns false.
template <class Visit>
bool visit_power_spectrum(const SoapTurboTables& t, const SoapTurboCoefficients& c, std::int64_t p_begin,
                          std::int64_t p_end, std::int64_t q_end, Visit&& visit) {
    const int L = t.options->l_max;
    const std::size_t n_lm = static_cast<std::size_t>(t.n_lm);
    const double sqrt2 = std::sqrt(2.0);
    // For radial pairs p <= q, each value is the m = 0 product plus twice the sum of the m > 0
    // products. Off-diagonal pairs are scaled by sqrt(2) so they stand for both orderings; for
    // example, n_radial 2 and l_max 1 give 3 pairs x 2 degrees = 6 values.
    for (std::int64_t p = p_begin; p < p_end; ++p) {
        const double* pre = c.re.data() + p * n_lm;
        const double* pim = c.im.data() + p * n_lm;
        for (std::int64_t q = p; q < q_end; ++q) {
            const double* qre = c.re.data() + q * n_lm;
            const double* qim = c.im.data() + q * n_lm;
            const double w = p == q ? 1.0 : sqrt2;
            for (int l = 0; l <= L; ++l) {
                const int h0 = l * (l + 1) / 2;
                double sum = 0.0;
                for (int m = 1; m <= l; ++m) sum += pre[h0 + m] * qre[h0 + m] + pim[h0 + m] * qim[h0 + m];
                // Returning false from visit stops the walk at once, and the whole call reports
                // false.
                if (!visit(w * ((pre[h0] * qre[h0] + pim[h0] * qim[h0]) + 2.0 * sum))) return false;
            }
        }
    }
    return true;
}

}  // namespace

// out must hold n_radial(n_radial+1)/2 x (l_max+1) values, written in the visiting order.
void soap_turbo_power_spectrum(const SoapTurboTables& t, const SoapTurboCoefficients& c, double* out) {
    std::size_t u = 0;
    visit_power_spectrum(t, c, 0, t.n_radial, t.n_radial, [&](double v) {
        out[u++] = v;
        return true;
    });
}

}  // namespace nimbrel

namespace nimbrel {

namespace {

// Whether the power-spectrum values of species k's block are finite, as the
// spectrum forms them; only the pairs the compression keeps count ("trivial"
// keeps those that start at the block's first index).
bool block_spectrum_finite(const SoapTurboTables& t, std::size_t k, const SoapTurboCoefficients& c,
                           bool first_index_only) {
    // The trivial compression keeps only p = begin, with q running over the rest of the block.
    const std::int64_t begin = t.starts[k], end = t.starts[k + 1];
    return visit_power_spectrum(t, c, begin, first_index_only ? begin + 1 : end, end,
                                [](double v) { return std::isfinite(v); });
}

// Whether species k's coefficients are finite. The blocks of the other
// species keep what earlier probes left there, which was found finite before.
bool block_finite(const SoapTurboTables& t, std::size_t k, const SoapTurboCoefficients& c) {
    const std::size_t n_lm = static_cast<std::size_t>(t.n_lm);
    const std::size_t begin = static_cast<std::size_t>(t.starts[k]) * n_lm;
    const std::size_t end = static_cast<std::size_t>(t.starts[k + 1]) * n_lm;
    for (std::size_t v = begin; v < end; ++v)
        if (!std::isfinite(c.re[v]) || !std::isfinite(c.im[v])) return false;
    return true;
}

}  // namespace

// Reports true without probing when the tables cannot be built from the options.
bool soap_turbo_contributions_finite(const SoapTurboOptions& o) {
    SoapTurboTables t;
    try {
        t = build_soap_turbo_tables(o);
    } catch (const std::invalid_argument&) {
        return true;
    }
    SoapTurboCoefficients c(t);
    const bool first_index_only = parse_soap_turbo_compression(o.compression).kind ==
                                  SoapTurboCompression::trivial;
    static const double kOrigin[3] = {0.0, 0.0, 0.0};
    const double rc = o.rcut_hard;

    // An empty central_species list makes every species central.
    std::vector<char> central(o.species.size(), o.central_species.empty() ? 1 : 0);
    std::size_t n_central = 0;
    for (std::size_t k = 0; k < o.species.size(); ++k) {
        for (std::int32_t z : o.central_species) central[k] = central[k] || z == o.species[k];
        n_central += central[k] ? 1 : 0;
    }

    // Distances at which a neighbour can sit, along an axis (so that the
    // distance the search computes is exactly r): the soft-region edge and
    // the distances beside it, the last distance below the cutoff, a grid,
    // and two close contacts. Atoms closer than a millionth of the cutoff are
    // left out: the widths of an atom sitting (nearly) on the centre are
    // those of the centre's own term, which the lone row covers where it is
    // computed.
    std::vector<double> radii = {
        std::nextafter(o.rcut_soft, 0.0), o.rcut_soft, std::nextafter(o.rcut_soft, rc),
        std::nextafter(rc, 0.0),          rc * 1e-6,   rc * 1e-3};
    constexpr int kGrid = 32;
    // The grid adds rc/32 through 31rc/32, 31 distances, to the six chosen ones.
    for (int g = 1; g < kGrid; ++g) radii.push_back(rc * g / kGrid);

    // Every term below writes species k's block only, so only it is cleared.
    const std::size_t n_lm = static_cast<std::size_t>(t.n_lm);
    auto clear_block = [&](std::size_t k) {
        const std::size_t begin = static_cast<std::size_t>(t.starts[k]) * n_lm;
        const std::size_t end = static_cast<std::size_t>(t.starts[k + 1]) * n_lm;
        std::fill(c.re.begin() + begin, c.re.begin() + end, 0.0);
        std::fill(c.im.begin() + begin, c.im.begin() + end, 0.0);
    };
    // For each species, the centre term alone is checked first, then each distance as a lone
    // neighbour and, for a central species, as a neighbour of a centre of its own species.
    for (std::size_t k = 0; k < o.species.size(); ++k) {
        if (central[k]) {
            clear_block(k);
            soap_turbo_expand_neighbor(t, k, kOrigin, true, 0.0, c);
            if (o.basis == kSoapTurboPoly3Gauss) soap_turbo_add_gaussian_centre(t, k, c);
            if (!block_finite(t, k, c) || !block_spectrum_finite(t, k, c, first_index_only)) return false;
        }
        for (double r : radii) {
            // Distances at or past the cutoff are skipped, for example the ones beside the soft
            // edge when rcut_soft is close to rcut_hard.
            if (!(r < rc)) continue;
            const double d[3] = {r, 0.0, 0.0};
            // The neighbour seen from a centre of another central species
            // (its block alone), and from a centre of its own species.
            clear_block(k);
            soap_turbo_expand_neighbor(t, k, d, false, r, c);
            if (!block_finite(t, k, c)) return false;
            // Only when some other species is central does this neighbour's block appear alone in
            // a row, so only then is its spectrum checked on its own.
            if (n_central > (central[k] ? 1u : 0u) && !block_spectrum_finite(t, k, c, first_index_only))
                return false;
            if (central[k]) {
                clear_block(k);
                soap_turbo_expand_neighbor(t, k, kOrigin, true, 0.0, c);
                soap_turbo_expand_neighbor(t, k, d, false, r, c);
                if (o.basis == kSoapTurboPoly3Gauss) soap_turbo_add_gaussian_centre(t, k, c);
                if (!block_spectrum_finite(t, k, c, first_index_only)) return false;
            }
        }
    }
    return true;
}

}  // namespace nimbrel
