/*
 * Builds the same descriptor row as the vectorised power-spectrum routine, in the same layout and
 * order, using plain loops. Both rows of each product are read in their radial-major layout, with
 * no transposed copy. soap_layout_count is checked against the caller's feature count before any
 * value is written. The compression mode then picks which channel blocks are paired and whether
 * each degree yields a triangle or a square.
 */
#include "calculators/soap/soap_power_spectrum.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/checked.hpp"

namespace nimbrel {

namespace {

// l_factor * sum_k a[k] b[k], the sum in k order.
inline double degree_product(const double* a, const double* b, std::size_t count, double l_factor) {
    double s = 0.0;
    // Terms are summed in k order and then scaled once by l_factor.
    for (std::size_t k = 0; k < count; ++k) s += a[k] * b[k];
    return l_factor * s;
}

// All values of one degree between the rows of channel block `a` and block
// `b`; the upper triangle (i' >= i) when `triangle`, the full square otherwise.
double* degree_block(const double* a, const double* b, std::size_t n, std::size_t nlm, std::int32_t l,
                     double l_factor, bool triangle, double* out) {
    // Within each block, row i of degree l starts at i*nlm + l^2 and runs over 2l+1 values.
    const std::size_t l2 = static_cast<std::size_t>(l) * l, nk = 2 * static_cast<std::size_t>(l) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double* ai = a + i * nlm + l2;
        // The output advances by n - i values per row when triangle is set, and by n otherwise.
        for (std::size_t ip = triangle ? i : 0; ip < n; ++ip) *out++ = degree_product(ai, b + ip * nlm + l2, nk, l_factor);
    }
    return out;
}

}  // namespace

// For s = 3, n = 2 and l_max = 1, the SpeciesSum case gives 2 * 3 = 6, and the default case gives
// 42.
std::int64_t soap_layout_count(const SoapOptions& o) {
    const std::int64_t s = static_cast<std::int64_t>(o.species.size()), n = o.n_max;
    const std::int64_t degrees = std::int64_t(o.l_max) + 1;
    const std::int64_t triangle = checked_mul(n, checked_add(n, 1)) / 2, square = checked_mul(n, n);
    std::int64_t count = 0;
    switch (o.compression) {
        case kSoapSpeciesSum: return checked_mul(degrees, triangle);
        case kSoapSpeciesVsSum: return checked_product(s, degrees, square);
        case kSoapSpeciesDiagonal: return checked_product(s, degrees, triangle);
        default:
            for (std::int64_t a = 0; a < s; ++a)
                count = checked_add(count, checked_add(checked_mul(degrees, triangle),
                                                       checked_product(s - 1 - a, degrees, square)));
            return count;
    }
}

void soap_power_spectrum(std::int32_t l_count, const SoapOptions& o, const SoapBasisTables& t,
                         std::int64_t feature_count, const double* c, double* out,
                         std::vector<double>& species_sum) {
    if (soap_layout_count(o) != feature_count) throw std::logic_error("internal SOAP feature layout mismatch");
    const std::size_t n = static_cast<std::size_t>(o.n_max);
    const std::size_t nlm = static_cast<std::size_t>(l_count) * static_cast<std::size_t>(l_count);
    const std::size_t block = n * nlm;
    const std::size_t s_count = o.species.size();
    const double* lf = t.l_factors.data();
    switch (o.compression) {
        case kSoapSpeciesSum:
            // Here c holds one channel, which is paired with itself.
            for (std::int32_t l = 0; l < l_count; ++l) out = degree_block(c, c, n, nlm, l, lf[l], true, out);
            break;
        case kSoapSpeciesVsSum: {
            // species_sum must hold at least one block. It is zeroed and then accumulated over
            // every species.
            std::fill(species_sum.begin(), species_sum.begin() + block, 0.0);
            for (std::size_t s = 0; s < s_count; ++s)
                for (std::size_t v = 0; v < block; ++v) species_sum[v] += c[s * block + v];
            for (std::size_t a = 0; a < s_count; ++a)
                for (std::int32_t l = 0; l < l_count; ++l)
                    out = degree_block(c + a * block, species_sum.data(), n, nlm, l, lf[l], false, out);
            break;
        }
        // Each species is paired only with itself.
        case kSoapSpeciesDiagonal:
            for (std::size_t a = 0; a < s_count; ++a)
                for (std::int32_t l = 0; l < l_count; ++l)
                    out = degree_block(c + a * block, c + a * block, n, nlm, l, lf[l], true, out);
            break;
        // Every species pair with a <= b is visited. A triangle is formed only when a == b.
        default:
            for (std::size_t a = 0; a < s_count; ++a)
                for (std::size_t b = a; b < s_count; ++b)
                    for (std::int32_t l = 0; l < l_count; ++l)
                        out = degree_block(c + a * block, c + b * block, n, nlm, l, lf[l], a == b, out);
    }
}

}  // namespace nimbrel
