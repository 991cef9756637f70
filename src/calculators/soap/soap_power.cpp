/*
 * Turns one centre's coefficient blocks into a descriptor row. For each degree l, each value is
 * l_factor times a dot product over the 2l+1 orders between a radial row of one channel block and
 * a radial row of another. The second block is first copied into the thread_local buffer with the
 * radial index innermost, so degree_block can form two neighbouring i' at once with the two-lane
 * vector type and finish an odd remainder one value at a time. The compression mode decides which
 * channel pairs are visited, and whether each degree yields a triangle or a full square.
 */
#include "calculators/soap/soap_power.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/simd.hpp"

namespace nimbrel {

namespace {

using simd::load2;
using simd::store2;
using simd::v2d;

// The coefficient blocks with the radial index innermost, bt[(b*nlm + lm)*n + i],
// so the values of one (a, i) against every i' are independent vector lanes.
thread_local std::vector<double> transposed;

// For example, with n = 2 and nlm = 4, c[(b*2 + i)*4 + lm] moves to out[(b*4 + lm)*2 + i].
void transpose_blocks(const double* c, std::size_t blocks, std::size_t n, std::size_t nlm, double* out) {
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t lm = 0; lm < nlm; ++lm)
                out[(b * nlm + lm) * n + i] = c[(b * n + i) * nlm + lm];
}

// All values of one degree between the rows of block `a` (radial-major) and
// block `bt` (transposed): out = l_factor * sum over k in order of
// a[i][l^2+k] * b[i'][l^2+k], for i' >= i when `triangle`, every i' otherwise.
double* degree_block(const double* a, const double* bt, std::size_t n, std::size_t nlm, std::int32_t l,
                     double l_factor, bool triangle, double* out) {
    // l2 is the first lm index of degree l, and nk is its number of orders. For example, l = 2
    // covers lm 4 to 8.
    const std::size_t l2 = static_cast<std::size_t>(l) * l, nk = 2 * static_cast<std::size_t>(l) + 1;
    const v2d vf = {l_factor, l_factor};
    for (std::size_t i = 0; i < n; ++i) {
        const double* ai = a + i * nlm + l2;
        // Row lm = l^2 of the transposed block, with the radial index i' contiguous across it.
        const double* b0 = bt + l2 * n;
        std::size_t ip = triangle ? i : 0;
        // For n = 3 with triangle set, row i = 0 forms i' = 0 and 1 as a pair and 2 alone; row 1
        // forms 1 and 2 as a pair; row 2 forms 2 alone.
        for (; ip + 2 <= n; ip += 2) {
            v2d s = {0.0, 0.0};
            for (std::size_t k = 0; k < nk; ++k) {
                const v2d va = {ai[k], ai[k]};
                s = s + va * load2(b0 + k * n + ip);
            }
            store2(out, vf * s);
            out += 2;
        }
        for (; ip < n; ++ip) {
            double s = 0.0;
            for (std::size_t k = 0; k < nk; ++k) s += ai[k] * b0[k * n + ip];
            *out++ = l_factor * s;
        }
    }
    // The advanced pointer is returned, so callers chain degree blocks into one contiguous row.
    return out;
}

}  // namespace

std::int64_t soap_layout_count(const SoapOptions& o) {
    // Counts the row block by block in loop order. For s = 3, n = 2 and l_max = 1, the
    // uncompressed case gives 22 + 14 + 6 = 42.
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
    // The count is compared before anything is written, so a mismatch leaves out untouched.
    if (soap_layout_count(o) != feature_count)
        throw std::logic_error("internal SOAP feature layout mismatch");
    const std::size_t n = static_cast<std::size_t>(o.n_max);
    const std::size_t nlm = static_cast<std::size_t>(l_count) * static_cast<std::size_t>(l_count);
    const std::size_t block = n * nlm;
    const std::size_t s_count = o.species.size();
    const double* lf = t.l_factors.data();
    switch (o.compression) {
        case kSoapSpeciesSum:
            transposed.resize(block);
            transpose_blocks(c, 1, n, nlm, transposed.data());
            for (std::int32_t l = 0; l < l_count; ++l)
                out = degree_block(c, transposed.data(), n, nlm, l, lf[l], true, out);
            break;
        case kSoapSpeciesVsSum: {
            // species_sum must hold at least one block. It becomes the sum of every species'
            // coefficients over the channels.
            std::fill(species_sum.begin(), species_sum.begin() + block, 0.0);
            for (std::size_t s = 0; s < s_count; ++s)
                for (std::size_t v = 0; v < block; ++v) species_sum[v] += c[s * block + v];
            transposed.resize(block);
            transpose_blocks(species_sum.data(), 1, n, nlm, transposed.data());
            // Each species is paired with the sum, which is a different block, so every degree is
            // a full square.
            for (std::size_t a = 0; a < s_count; ++a)
                for (std::int32_t l = 0; l < l_count; ++l)
                    out = degree_block(c + a * block, transposed.data(), n, nlm, l, lf[l], false, out);
            break;
        }
        default: {
            // This branch serves both Diagonal and uncompressed modes, and each needs all species
            // transposed.
            transposed.resize(s_count * block);
            transpose_blocks(c, s_count, n, nlm, transposed.data());
            const double* ct = transposed.data();
            if (o.compression == kSoapSpeciesDiagonal) {
                for (std::size_t a = 0; a < s_count; ++a)
                    for (std::int32_t l = 0; l < l_count; ++l)
                        out = degree_block(c + a * block, ct + a * block, n, nlm, l, lf[l], true, out);
            } else {
                // The loop visits pairs with a <= b. Only a == b gives a triangle, since otherwise
                // i and i' index different blocks.
                for (std::size_t a = 0; a < s_count; ++a)
                    for (std::size_t b = a; b < s_count; ++b)
                        for (std::int32_t l = 0; l < l_count; ++l)
                            out = degree_block(c + a * block, ct + b * block, n, nlm, l, lf[l], a == b,
                                               out);
            }
        }
    }
}

}  // namespace nimbrel
