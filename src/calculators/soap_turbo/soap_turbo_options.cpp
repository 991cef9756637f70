/*
 * Validates SOAPTurbo options, counts the features a row will have, and builds the sparse matrix
 * that maps the full power spectrum onto those features. check_soap_turbo_option_values checks the
 * fields in a fixed order. probe_soap_turbo_widths then evaluates the expansion itself, and
 * refuse_soap_turbo_widths turns a refused outcome into an error. soap_turbo_feature_count and
 * build_soap_turbo_compression both decode the same compression text, and the number of rows the
 * builder produces must equal the count. The mixed "i_j" modes treat every species as a block of
 * alpha_max[0] radial indices.
 */
#include "calculators/soap_turbo/soap_turbo_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "calculators/soap_turbo/soap_turbo_expansion.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"

namespace nimbrel {

namespace {

// The length is tested before finiteness, so a list of the wrong size reports the length message
// even if it also holds NaN.
void check_soap_turbo_species_vector(const std::vector<double>& values, std::size_t n_species,
                                     const char* name) {
    if (values.size() != n_species)
        fail(std::string("SOAPTurbo ") + name + " must have one value per species");
    if (!all_finite(values)) fail(std::string("SOAPTurbo ") + name + " must be finite");
}

// Sums the radial sizes of all species with overflow checks, so absurd alpha_max values raise
// overflow_error instead of wrapping.
std::int64_t total_radial(const std::vector<std::int32_t>& alpha_max) {
    std::int64_t n = 0;
    for (std::int32_t a : alpha_max) n = checked_add(n, a);
    return n;
}

// Pairs p <= q < n.
std::int64_t pair_count(std::int64_t n) { return n <= 0 ? 0 : checked_mul(n, checked_add(n, 1)) / 2; }

// Where radial index p sits in the i_j maps: c(p) selects the row block, e(p)
// the position inside it for the maps that keep one side.
struct MixedLayout {
    // A is the block size alpha_max[0]. a_i and a_j are the moduli that keep or collapse the
    // in-block index and the species index. c(p) splits p into r (in-block) and s (species); a
    // modulus of 1 sends that part to 0. Example with A=3, S=2: p=4 gives r=1, s=1. Mode 1_0
    // (a_i=3, a_j=1) then gives c=1, so species are merged, while mode 1_1 (a_j=2) gives c=4.
    std::int64_t A, a_i, a_j, b_i, b_j;
    std::int64_t c(std::int64_t p) const {
        const std::int64_t r = p % A, s = p / A;
        return r % a_i + a_i * (s % a_j);
    }
    std::int64_t e(std::int64_t p) const {
        const std::int64_t r = p % A, s = p / A;
        return r % b_i + b_i * (s % b_j);
    }
};

// A digit of 1 or 2 keeps its index in c(p); only a digit of 2 also keeps it in e(p). A digit of 0
// collapses the index in both.
MixedLayout mixed_layout(const SoapTurboCompression& mode, std::int64_t A, std::int64_t S) {
    return {A, mode.i >= 1 ? A : 1, mode.j >= 1 ? S : 1, mode.i == 2 ? A : 1, mode.j == 2 ? S : 1};
}

}  // namespace

// Only ASCII A-Z are lowered; other bytes pass through unchanged. The "off"/"none" test runs after
// lowering, so "OFF" also becomes empty.
std::string normalize_soap_turbo_compression(const std::string& text) {
    std::string out = text;
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (out == "off" || out == "none") out.clear();
    return out;
}

// The mixed form must be exactly three characters, with digits limited to 0..2. Anything else,
// including "3_0" or " 1_1", is invalid, and check_soap_turbo_option_values rejects it.
SoapTurboCompression parse_soap_turbo_compression(const std::string& text) {
    const std::string t = normalize_soap_turbo_compression(text);
    SoapTurboCompression mode;
    if (t.empty()) return mode;
    if (t == "trivial") {
        mode.kind = SoapTurboCompression::trivial;
        return mode;
    }
    auto digit = [](char ch) { return ch >= '0' && ch <= '2'; };
    if (t.size() == 3 && digit(t[0]) && t[1] == '_' && digit(t[2])) {
        mode.kind = SoapTurboCompression::mixed;
        mode.i = t[0] - '0';
        mode.j = t[2] - '0';
        return mode;
    }
    mode.kind = SoapTurboCompression::invalid;
    return mode;
}

// Every check calls fail, so the first broken rule in this order decides the message.
void check_soap_turbo_option_values(const SoapTurboOptions& o) {
    if (o.species.empty() || o.alpha_max.size() != o.species.size())
        fail("SOAPTurbo species and alpha_max must have the same non-zero length");

    // l_max is limited to 0..20, and the soft cutoff may equal but not exceed the hard one.
    const bool params_ok = o.l_max >= 0 && o.l_max <= 20 && positive_finite(o.rcut_hard) &&
                           positive_finite(o.rcut_soft) && o.rcut_soft <= o.rcut_hard &&
                           positive_finite(o.nf) &&
                           (o.basis == kSoapTurboPoly3 || o.basis == kSoapTurboPoly3Gauss) &&
                           o.radial_enhancement >= kSoapTurboEnhancementOff &&
                           o.radial_enhancement <= kSoapTurboEnhancementQuadratic;
    if (!params_ok) fail("invalid SOAPTurbo parameters");

    // Beyond these sizes the polynomial overlap matrix is too ill-conditioned
    // for its inverse square root.
    const std::int32_t alpha_limit = o.basis == kSoapTurboPoly3 ? 10 : 11;
    // Each species needs at least one radial function, and at most 10 for the polynomial basis or
    // 11 with the Gaussian.
    for (std::int32_t a : o.alpha_max)
        if (a < 1 || a > alpha_limit) fail("SOAPTurbo alpha_max exceeds the upstream stable range");

    const std::size_t ns = o.species.size();
    check_soap_turbo_species_vector(o.atom_sigma_r, ns, "atom_sigma_r");
    check_soap_turbo_species_vector(o.atom_sigma_r_scaling, ns, "atom_sigma_r_scaling");
    check_soap_turbo_species_vector(o.atom_sigma_t, ns, "atom_sigma_t");
    check_soap_turbo_species_vector(o.atom_sigma_t_scaling, ns, "atom_sigma_t_scaling");
    check_soap_turbo_species_vector(o.amplitude_scaling, ns, "amplitude_scaling");
    check_soap_turbo_species_vector(o.central_weight, ns, "central_weight");

    // The widths, grown linearly with distance, must still be positive at rcut_hard. NaN is
    // already excluded by the finiteness checks, so !(x < 0) only lets 0 and -0.0 through for
    // amplitude_scaling.
    for (std::size_t k = 0; k < ns; ++k) {
        const bool ok = o.atom_sigma_r[k] > 0.0 && o.atom_sigma_t[k] > 0.0 &&
                        o.atom_sigma_r[k] + o.atom_sigma_r_scaling[k] * o.rcut_hard > 0.0 &&
                        o.atom_sigma_t[k] + o.atom_sigma_t_scaling[k] * o.rcut_hard > 0.0 &&
                        !(o.amplitude_scaling[k] < 0.0);
        if (!ok) fail("SOAPTurbo species parameters must remain positive and finite");
    }

    const SoapTurboCompression mode = parse_soap_turbo_compression(o.compression);
    if (mode.kind == SoapTurboCompression::invalid)
        fail("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    // The mixed layout uses alpha_max[0] as the block size of every species, so the sizes must
    // match.
    if (mode.kind == SoapTurboCompression::mixed)
        for (std::int32_t a : o.alpha_max)
            if (a != o.alpha_max[0]) fail("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");

    // An empty central_species passes trivially. Duplicates are not rejected.
    for (std::int32_t z : o.central_species) {
        bool found = false;
        for (std::int32_t s : o.species) found = found || s == z;
        if (!found) fail("SOAPTurbo central_species must be contained in species");
    }
}

// The expansion is rerun with nf set to 1.0. If that succeeds, the filter alone is blamed;
// otherwise the per-species widths are.
SoapTurboWidths probe_soap_turbo_widths(const SoapTurboOptions& o) {
    // Widths derived from the options that reach 0 or overflow at some
    // distance (a tiny or huge atom_sigma_r or atom_sigma_t, a scaling that
    // runs away, a soft-region filter nf so sharp or so flat that its
    // Gaussian loses its width) turn whole rows into inf or NaN. The blame
    // goes to nf when a moderate filter would have been finite.
    if (soap_turbo_contributions_finite(o)) return SoapTurboWidths::finite;
    SoapTurboOptions moderate = o;
    moderate.nf = 1.0;
    return soap_turbo_contributions_finite(moderate) ? SoapTurboWidths::filter : SoapTurboWidths::species;
}

// fail never returns, so only undecided reaches the logic_error.
void refuse_soap_turbo_widths(SoapTurboWidths widths) {
    switch (widths) {
        case SoapTurboWidths::finite: return;
        case SoapTurboWidths::filter: fail("invalid SOAPTurbo parameters");
        case SoapTurboWidths::species: fail("SOAPTurbo species parameters must remain positive and finite");
        case SoapTurboWidths::undecided: break;
    }
    throw std::logic_error("SOAPTurbo widths refused before they were probed");
}

std::int64_t soap_turbo_feature_count(const SoapTurboOptions& o) {
    const SoapTurboCompression mode = parse_soap_turbo_compression(o.compression);
    const std::int64_t l1 = checked_add(o.l_max, 1);
    switch (mode.kind) {
        // Example: alpha_max {2,3} gives n=5, so there are 15 pairs times (l_max+1).
        case SoapTurboCompression::none: {
            const std::int64_t n = total_radial(o.alpha_max);
            return checked_mul(checked_mul(n, checked_add(n, 1)) / 2, l1);
        }
        // With alpha_max {2,3} the starts are {0,2}, leaving 3 other indices: 15 - 6 = 9 pairs.
        // The set drops repeated starts, and the bound test ignores starts at or past n.
        case SoapTurboCompression::trivial: {
            // Pairs touching a block start: all pairs minus those of the other indices.
            const std::int64_t n = total_radial(o.alpha_max);
            std::set<std::int64_t> starts;
            std::int64_t start = 0;
            for (std::int32_t a : o.alpha_max) {
                if (start >= 0 && start < n) starts.insert(start);
                start = checked_add(start, a);
            }
            const std::int64_t others = n - static_cast<std::int64_t>(starts.size());
            return checked_mul(pair_count(n) - pair_count(others), l1);
        }
        // With a digit of 1, each (c, e) combination is its own row, giving a_i*a_j*b_i*b_j rows.
        // Otherwise the rows are the unordered pairs among the K = a_i*a_j collapsed indices.
        // Example A=3, S=2: mode 2_2 gives K=6 and 21 pairs, while mode 1_1 gives 3*2*1*1 = 6
        // rows, each times l1.
        case SoapTurboCompression::mixed: {
            if (o.alpha_max.empty()) return 0;
            const MixedLayout m = mixed_layout(mode, o.alpha_max[0],
                                               static_cast<std::int64_t>(o.alpha_max.size()));
            if (mode.i == 1 || mode.j == 1) return checked_product(m.a_i, m.a_j, m.b_i, m.b_j, l1);
            const std::int64_t k = checked_mul(m.a_i, m.a_j);
            return checked_mul(checked_mul(k, checked_add(k, 1)) / 2, l1);
        }
        case SoapTurboCompression::invalid: break;
    }
    return 0;
}

SoapTurboCompressionMatrix build_soap_turbo_compression(const SoapTurboOptions& o) {
    const SoapTurboCompression mode = parse_soap_turbo_compression(o.compression);
    const std::int64_t n = total_radial(o.alpha_max);
    // l1 is unchecked here because l_max was already limited to 0..20.
    const std::int64_t l1 = std::int64_t(o.l_max) + 1;
    const double sqrt2 = std::sqrt(2.0);
    const double inv_sqrt2 = 1.0 / sqrt2;
    SoapTurboCompressionMatrix map;

    // Sources u index the full spectrum in (p, q >= p, l) order. u advances for dropped entries as
    // well, so the kept ones keep their full-spectrum index.
    if (mode.kind != SoapTurboCompression::mixed) {
        std::vector<char> is_start(static_cast<std::size_t>(n), 0);
        std::int64_t start = 0;
        for (std::int32_t a : o.alpha_max) {
            // start stays below n, since every alpha_max is at least 1 after the checks.
            is_start[static_cast<std::size_t>(start)] = 1;
            start += a;
        }
        const bool all = mode.kind == SoapTurboCompression::none;
        std::int64_t u = 0;
        for (std::int64_t p = 0; p < n; ++p)
            for (std::int64_t q = p; q < n; ++q) {
                const bool keep = all || is_start[p] || is_start[q];
                for (std::int64_t l = 0; l < l1; ++l, ++u) {
                    if (!keep) continue;
                    map.sources.push_back(u);
                    map.weights.push_back(1.0);
                    // One offset is pushed per kept row, each row holding a single source of
                    // weight 1.
                    map.row_offsets.push_back(static_cast<std::int64_t>(map.sources.size()));
                }
            }
        return map;
    }

    const std::int64_t A = o.alpha_max[0];
    const MixedLayout m = mixed_layout(mode, A, static_cast<std::int64_t>(o.alpha_max.size()));
    // The row count comes from soap_turbo_feature_count. Any row index visit produces outside it
    // throws a logic_error in the first pass.
    const std::int64_t rows = soap_turbo_feature_count(o);
    // Entries reach their rows out of order: count them per row first, then
    // place them, so that every row lists its sources in increasing order.
    auto visit = [&](auto&& add) {
        // visit calls add(row, u, w) for every contribution in the same (p, q, l) order, so it is
        // called twice with identical results.
        std::int64_t u = 0;
        const bool keeps_side = mode.i == 1 || mode.j == 1;
        const std::int64_t K = m.a_i * m.a_j, D = m.b_i * m.b_j;
        for (std::int64_t p = 0; p < n; ++p)
            for (std::int64_t q = p; q < n; ++q) {
                const std::int64_t cp = m.c(p), cq = m.c(q);
                for (std::int64_t l = 0; l < l1; ++l, ++u) {
                    if (!keeps_side) {
                        // Row lo*(2K+1-lo)/2 + d is the triangular index of the collapsed pair
                        // (lo, lo+d). With K=3, lo=1 and d=0 give row 3, right after the three
                        // rows of lo=0. Distinct p and q that collapse to the same c get weight
                        // sqrt2.
                        const std::int64_t lo = std::min(cp, cq), d = std::llabs(cp - cq);
                        const double w = (p != q && cp == cq) ? sqrt2 : 1.0;
                        add((lo * (2 * K + 1 - lo) / 2 + d) * l1 + l, u, w);
                    } else if (p == q) {
                        // Diagonal pairs map to row cp*D + e(p) with weight 1.
                        add((cp * D + m.e(p)) * l1 + l, u, 1.0);
                    } else {
                        // An off-diagonal pair is split between the rows (cp, e(q)) and (cq, e(p))
                        // with weight 1/sqrt2 each. When both name the same row, that row gets a
                        // single entry of weight sqrt2.
                        const std::int64_t V = cp * D + m.e(q), U = cq * D + m.e(p);
                        if (U != V) {
                            add(V * l1 + l, u, inv_sqrt2);
                            add(U * l1 + l, u, inv_sqrt2);
                        } else {
                            add(V * l1 + l, u, sqrt2);
                        }
                    }
                }
            }
    };

    // The first pass counts entries per row into fill[row+1]. The prefix sum then turns these
    // counts into row starts.
    std::vector<std::int64_t> fill(static_cast<std::size_t>(rows) + 1, 0);
    visit([&](std::int64_t row, std::int64_t, double) {
        if (row < 0 || row >= rows) throw std::logic_error("SOAPTurbo compression row out of range");
        ++fill[static_cast<std::size_t>(row) + 1];
    });
    for (std::int64_t r = 0; r < rows; ++r) fill[r + 1] += fill[r];
    map.row_offsets = fill;
    map.sources.resize(static_cast<std::size_t>(fill[rows]));
    map.weights.resize(map.sources.size());
    visit([&](std::int64_t row, std::int64_t u, double w) {
        // fill[row] serves as the row's write cursor. Since u only grows during visit, each row's
        // sources end up increasing. row_offsets was copied before the cursors moved.
        const std::int64_t at = fill[static_cast<std::size_t>(row)]++;
        map.sources[static_cast<std::size_t>(at)] = u;
        map.weights[static_cast<std::size_t>(at)] = w;
    });
    return map;
}

}  // namespace nimbrel
