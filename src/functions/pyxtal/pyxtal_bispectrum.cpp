#include "functions/pyxtal/pyxtal_bispectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/constants.hpp"

namespace nimbrel {

namespace {

// Pairs at or below this distance are skipped.
constexpr double kShortestPair = 1e-8;

double factorial(std::int32_t n) { return std::tgamma(static_cast<double>(n) + 1.0); }

// Written out so that the operation order is fixed: (a re - b im, a im + b re)
// with no fused or reordered terms.
inline So4Complex mul(So4Complex a, So4Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline So4Complex conj(So4Complex a) { return {a.re, -a.im}; }
inline So4Complex scale(double s, So4Complex a) { return {s * a.re, s * a.im}; }
// Re(conj(u) z)
inline double real_dot(So4Complex u, So4Complex z) { return u.re * z.re + u.im * z.im; }

// Where the magnetic sums of one coupled index start and how many terms they
// have (integer division truncating toward zero, as the indices demand).
struct MagneticRange {
    std::int32_t first1;  // first index into the J1 block
    std::int32_t last2;   // matching index into the J2 block, counted down
    std::int32_t count;
};

MagneticRange magnetic_range(std::int32_t m, std::int32_t j1, std::int32_t j2, std::int32_t j) {
    MagneticRange r;
    r.first1 = std::max(0, (2 * m - j - j2 + j1) / 2);
    r.last2 = (2 * m - j - (2 * r.first1 - j1) + j2) / 2;
    r.count = std::min(j1, (2 * m - j + j2 + j1) / 2) - r.first1 + 1;
    return r;
}

}  // namespace

std::int64_t so4_block_start(std::int64_t two_j) {
    // sum_{K<J} (K+1)^2 = J (J+1) (2J+1) / 6
    return checked_product(two_j, two_j + 1, 2 * two_j + 1) / 6;
}

bool so4_degree_supported(std::int64_t two_j_max) {
    // The largest factorial product of any coefficient is the magnetic factor
    // of the triple (J, J', J), J' the largest even degree up to J, at the
    // magnetic indices (0, J'/2): (J!)^2 ((J'/2)!)^2 (J + 1). Every product
    // stays finite up to J = 75 (about e^706.8); at 76 it is about e^722.7,
    // and (76, 76, 76) is in every list that reaches 76.
    constexpr std::int64_t kLargestDegree = 75;
    return two_j_max <= kLargestDegree;
}

std::vector<So4IndexTriple> build_so4_index_triples(std::int32_t two_j_max, std::int32_t diagonal,
                                                    bool snap) {
    std::vector<So4IndexTriple> out;
    if (two_j_max < 0) return out;
    if (snap && diagonal == 2) {
        for (std::int32_t j = 0; j <= two_j_max; ++j) out.push_back({j, j, j});
        return out;
    }
    for (std::int32_t j1 = 0; j1 <= two_j_max; ++j1)
        for (std::int32_t j2 = 0; j2 <= j1; ++j2)
            for (std::int32_t j = j1 - j2; j <= std::min(two_j_max, j1 + j2); j += 2) {
                bool keep;
                if (!snap || diagonal == 3)
                    keep = j >= j1;
                else if (diagonal == 1)
                    keep = j1 == j2;
                else
                    keep = true;
                if (keep) out.push_back({j1, j2, j});
            }
    return out;
}

std::int64_t so4_index_triple_count(std::int64_t two_j_max, std::int32_t diagonal, bool snap) {
    if (two_j_max < 0) return 0;
    if (snap && diagonal == 2) return two_j_max + 1;
    const bool from_j1 = !snap || diagonal == 3;
    std::int64_t count = 0;
    for (std::int64_t j1 = 0; j1 <= two_j_max; ++j1)
        for (std::int64_t j2 = 0; j2 <= j1; ++j2) {
            if (snap && diagonal == 1 && j2 != j1) continue;
            // j runs from j1 - j2 in steps of 2 up to `top`.
            const std::int64_t top = std::min(two_j_max, j1 + j2);
            const std::int64_t low = from_j1 ? j1 + (j2 & 1) : j1 - j2;
            if (top >= low) count += (top - low) / 2 + 1;
        }
    return count;
}

double clebsch_gordan(std::int32_t j1, std::int32_t j2, std::int32_t j, std::int32_t ma1,
                      std::int32_t ma2) {
    const std::int32_t aa2 = 2 * ma1 - j1;
    const std::int32_t bb2 = 2 * ma2 - j2;
    const std::int32_t cc2 = aa2 + bb2;
    if ((j + cc2) % 2 != 0) return 0.0;
    const std::int32_t m = (j + cc2) / 2;
    if (m < 0 || m > j) return 0.0;

    const std::int32_t z_lo = std::max({0, -(j - j2 + aa2) / 2, -(j - j1 - bb2) / 2});
    const std::int32_t z_hi = std::min({(j1 + j2 - j) / 2, (j1 - aa2) / 2, (j2 + bb2) / 2});
    double sum = 0.0;
    for (std::int32_t z = z_lo; z <= z_hi; ++z) {
        const double denominator = factorial(z) * factorial((j1 + j2 - j) / 2 - z) *
                                   factorial((j1 - aa2) / 2 - z) * factorial((j2 + bb2) / 2 - z) *
                                   factorial((j - j2 + aa2) / 2 + z) * factorial((j - j1 - bb2) / 2 + z);
        sum += (z % 2 == 0 ? 1.0 : -1.0) / denominator;
    }
    const double delta = std::sqrt(factorial((j1 + j2 - j) / 2) * factorial((j1 - j2 + j) / 2) *
                                   factorial((-j1 + j2 + j) / 2) / factorial((j1 + j2 + j) / 2 + 1));
    const double f = std::sqrt(factorial((j1 + aa2) / 2) * factorial((j1 - aa2) / 2) *
                               factorial((j2 + bb2) / 2) * factorial((j2 - bb2) / 2) *
                               factorial((j + cc2) / 2) * factorial((j - cc2) / 2) *
                               static_cast<double>(j + 1));
    return delta * sum * f;
}

double so4_angle(double rho, double rc_ij, double rmin0, double rfac0) {
    return (rho - rmin0) * rfac0 * kPi / (rc_ij - rmin0);
}

bool so4_angles_finite(const PyxtalParameters& p, double search_radius) {
    // The angle rises with rho at a fixed pair cutoff, and each of its
    // roundings does too, so the extremes are the shortest pair and the
    // longest one; among pair cutoffs, the smallest gives the steepest
    // angle and the largest the largest product in the numerator.
    double smallest = p.cutoff, largest = p.cutoff;
    if (!p.neighbor_radii.empty()) {
        const auto [lo, hi] = std::minmax_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        smallest = (*lo + *lo) * p.rcutfac;
        largest = (*hi + *hi) * p.rcutfac;
    }
    for (double rc : {smallest, largest})
        if (!std::isfinite(so4_angle(kShortestPair, rc, p.rmin0, p.rfac0)) ||
            !std::isfinite(so4_angle(std::min(rc, search_radius), rc, p.rmin0, p.rfac0)))
            return false;
    return true;
}

bool so4_weights_finite(const PyxtalParameters& p, double search_radius,
                        const std::vector<So4IndexTriple>& triples) {
    if (p.kind == kPyxtalSo4Numbers) return true;
    // The bispectrum is invariant under rotation, so a lone neighbour may as
    // well sit where u is the identity: then every block of U is
    // n_J (1 + fc w) times the identity (n_J the normalisation, or 1), the
    // couplings are orthonormal, and the component (J1, J2, J) is
    // (J + 1) n_J1 n_J2 n_J (1 + fc w)^3. Its terms are all of one sign, so
    // no partial sum exceeds it. Compared in logarithms, with a margin well
    // beyond the kernel's own roundings so that nothing finite is refused.
    double largest_factor = -std::numeric_limits<double>::infinity();
    for (const So4IndexTriple& t : triples) {
        if ((t.two_j1 + t.two_j2 + t.two_j) % 2 != 0) continue;
        double f = std::log(static_cast<double>(t.two_j) + 1.0);
        if (p.normalize_u)
            f += 3.0 * std::log(kFourPi) - 0.5 * (std::log(static_cast<double>(t.two_j1) + 1.0) +
                                                  std::log(static_cast<double>(t.two_j2) + 1.0) +
                                                  std::log(static_cast<double>(t.two_j) + 1.0));
        largest_factor = std::max(largest_factor, f);
    }
    if (!std::isfinite(largest_factor)) return true;

    // The nearest pair the rows keep has the largest switching value, and,
    // at a fixed distance, so does the largest pair cutoff it can have.
    const double r = std::nextafter(kShortestPair, std::numeric_limits<double>::infinity());
    const auto switching = [&](double rc) {
        return r <= p.rmin0 ? 1.0 : 0.5 * (std::cos(kPi * (r - p.rmin0) / (rc - p.rmin0)) + 1.0);
    };
    const bool radii = !p.neighbor_radii.empty();
    const double largest_radius = radii
                                      ? *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end())
                                      : 0.0;
    const auto pair_cutoff = [&](std::size_t j) {
        return radii ? (largest_radius + p.neighbor_radii[j]) * p.rcutfac : p.cutoff;
    };
    double largest = 1.0;  // the centre alone
    const auto consider = [&](double w, double rc) {
        if (r > rc || r > search_radius) return;
        largest = std::max(largest, std::fabs(1.0 + switching(rc) * w));
    };
    if (p.neighbor_weights.empty()) {
        const double rc = radii ? (largest_radius + largest_radius) * p.rcutfac : p.cutoff;
        consider(p.weight_scale, rc);
    } else {
        for (std::size_t j = 0; j < p.neighbor_weights.size(); ++j)
            consider(p.neighbor_weights[j], pair_cutoff(j));
    }
    constexpr double kMargin = 1e-11;
    return largest_factor + 3.0 * std::log(largest) <=
           std::log(std::numeric_limits<double>::max()) + kMargin;
}

void so4_u_list(double x, double y, double z, double rho, double rc_ij, double rmin0, double rfac0,
                std::int32_t two_j_max, So4Complex* u) {
    const double theta0 = so4_angle(rho, rc_ij, rmin0, rfac0);
    const double c0 = std::cos(theta0);
    const double s0 = std::sin(theta0);
    const So4Complex a_conj = conj({c0, -((z / rho) * s0)});
    const So4Complex b_conj = conj({y * s0 / rho, -x * s0 / rho});

    u[0] = {1.0, 0.0};
    std::int64_t prev = 0;  // start of block J - 1
    for (std::int32_t j = 1; j <= two_j_max; ++j) {
        const std::int64_t cur = prev + static_cast<std::int64_t>(j) * j;
        So4Complex* uj = u + cur;
        const So4Complex* up = u + prev;
        const std::int32_t n = j + 1;
        for (std::int32_t mb = 0; 2 * mb <= j; ++mb) {
            for (std::int32_t ma = 0; ma <= j; ++ma) {
                So4Complex v{0.0, 0.0};
                if (ma < j) {
                    const double f = std::sqrt(static_cast<double>(j - ma) / static_cast<double>(j - mb));
                    v = mul(scale(f, a_conj), up[mb * j + ma]);
                }
                if (ma > 0) {
                    const double f = std::sqrt(static_cast<double>(ma) / static_cast<double>(j - mb));
                    const So4Complex t = mul(scale(f, b_conj), up[mb * j + ma - 1]);
                    v = {v.re - t.re, v.im - t.im};
                }
                uj[mb * n + ma] = v;
            }
        }
        // The lower rows are the upper ones mirrored. For even J the middle
        // row mirrors onto itself in this order: its right half comes from
        // the left, its centre is conjugated, its left half is kept.
        for (std::int32_t mb = 0; 2 * mb <= j; ++mb)
            for (std::int32_t ma = 0; ma <= j; ++ma) {
                const So4Complex v = conj(uj[mb * n + ma]);
                uj[(j - mb) * n + (j - ma)] = (ma + mb) % 2 == 0 ? v : So4Complex{-v.re, -v.im};
            }
        prev = cur;
    }
}

std::vector<std::vector<double>> so4_coupling_tables(const std::vector<So4IndexTriple>& triples,
                                                     CancelLatch& latch) {
    std::vector<std::vector<double>> tables(triples.size());
    for (std::size_t t = 0; t < triples.size(); ++t) {
        if (latch.poll()) throw CancelledError();
        const So4IndexTriple& tr = triples[t];
        if ((tr.two_j1 + tr.two_j2 + tr.two_j) % 2 != 0) continue;
        std::vector<double>& cg = tables[t];
        cg.resize(static_cast<std::size_t>((tr.two_j1 + 1) * (tr.two_j2 + 1)));
        for (std::int32_t m1 = 0; m1 <= tr.two_j1; ++m1)
            for (std::int32_t m2 = 0; m2 <= tr.two_j2; ++m2)
                cg[m1 * (tr.two_j2 + 1) + m2] = clebsch_gordan(tr.two_j1, tr.two_j2, tr.two_j, m1, m2);
    }
    return tables;
}

void so4_bispectrum_row(std::int64_t i, const NeighborList& nl, const std::int32_t* numbers,
                        const PyxtalParameters& p, std::int32_t two_j_max,
                        const std::vector<So4IndexTriple>& triples,
                        const std::vector<std::vector<double>>& couplings, So4Workspace& ws, double* row,
                        CancelLatch& latch) {
    const std::int64_t size = so4_block_start(static_cast<std::int64_t>(two_j_max) + 1);
    ws.big_u.assign(static_cast<std::size_t>(size), So4Complex{});
    ws.pair_u.resize(static_cast<std::size_t>(size));
    So4Complex* big_u = ws.big_u.data();
    const bool by_numbers = p.kind == kPyxtalSo4Numbers;
    const double self_weight = by_numbers ? static_cast<double>(numbers[i]) : 1.0;
    for (std::int32_t j = 0; j <= two_j_max; ++j) {
        So4Complex* block = big_u + so4_block_start(j);
        for (std::int32_t m = 0; m <= j; ++m) block[m * (j + 1) + m] = {self_weight, 0.0};
    }

    const bool radii = !p.neighbor_radii.empty();
    const bool weights = !p.neighbor_weights.empty();
    for (std::int64_t e = nl.row_offsets[i]; e < nl.row_offsets[i + 1]; ++e) {
        if (latch.poll_every(e - nl.row_offsets[i])) throw CancelledError();
        const std::int32_t nb = nl.neighbors[e];
        const std::int32_t* shift = nl.shifts.data() + 3 * e;
        if (nb == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const double r = std::sqrt(std::max(nl.squared_distances[e], 0.0));
        if (r <= kShortestPair) continue;
        const double rc_ij = radii ? (p.neighbor_radii[i] + p.neighbor_radii[nb]) * p.rcutfac : p.cutoff;
        if (r > rc_ij) continue;
        const double* d = nl.displacements.data() + 3 * e;
        so4_u_list(d[0], d[1], d[2], r, rc_ij, p.rmin0, p.rfac0, two_j_max, ws.pair_u.data());
        const double fc = r <= p.rmin0 ? 1.0
                                       : 0.5 * (std::cos(kPi * (r - p.rmin0) / (rc_ij - p.rmin0)) + 1.0);
        const double w = by_numbers ? static_cast<double>(numbers[nb])
                         : weights  ? p.neighbor_weights[nb]
                                    : p.weight_scale;
        const double fw = fc * w;
        for (std::int64_t k = 0; k < size; ++k) {
            big_u[k].re += fw * ws.pair_u[k].re;
            big_u[k].im += fw * ws.pair_u[k].im;
        }
    }
    if (p.normalize_u)
        for (std::int32_t j = 0; j <= two_j_max; ++j) {
            const double f = kFourPi / std::sqrt(static_cast<double>(j) + 1.0);
            So4Complex* block = big_u + so4_block_start(j);
            for (std::int32_t k = 0; k < (j + 1) * (j + 1); ++k) block[k] = scale(f, block[k]);
        }

    // One triple sums over up to about (2J + 1)^4 products: at a high degree
    // the triples of one atom take a good part of a second.
    const std::int64_t degree = static_cast<std::int64_t>(two_j_max) + 1;
    const std::int64_t stride = CancelLatch::stride_for(degree * degree * degree * degree);
    for (std::size_t t = 0; t < triples.size(); ++t) {
        if (latch.poll_every(static_cast<std::int64_t>(t), stride)) throw CancelledError();
        const std::int32_t j1 = triples[t].two_j1, j2 = triples[t].two_j2, j = triples[t].two_j;
        if ((j1 + j2 + j) % 2 != 0) {
            row[t] = 0.0;
            continue;
        }
        const double* cg = couplings[t].data();
        const std::int32_t n2 = j2 + 1;
        const So4Complex* u1 = big_u + so4_block_start(j1);
        const So4Complex* u2 = big_u + so4_block_start(j2);
        const So4Complex* uj = big_u + so4_block_start(j);
        const std::int32_t n1 = j1 + 1, n = j + 1;
        ws.z.assign(static_cast<std::size_t>((j / 2 + 1) * n), So4Complex{});
        for (std::int32_t mb = 0; 2 * mb <= j; ++mb) {
            const MagneticRange b = magnetic_range(mb, j1, j2, j);
            for (std::int32_t ma = 0; ma <= j; ++ma) {
                const MagneticRange a = magnetic_range(ma, j1, j2, j);
                if (a.count < 1) continue;
                So4Complex zsum{0.0, 0.0};
                for (std::int32_t ib = 0; ib < b.count; ++ib) {
                    const std::int32_t b1 = b.first1 + ib, b2 = b.last2 - ib;
                    So4Complex inner{0.0, 0.0};
                    for (std::int32_t ia = 0; ia < a.count; ++ia) {
                        const std::int32_t a1 = a.first1 + ia, a2 = a.last2 - ia;
                        const So4Complex term = mul(scale(cg[a1 * n2 + a2], u1[b1 * n1 + a1]),
                                                    u2[b2 * n2 + a2]);
                        inner.re += term.re;
                        inner.im += term.im;
                    }
                    const So4Complex outer = scale(cg[b1 * n2 + b2], inner);
                    zsum.re += outer.re;
                    zsum.im += outer.im;
                }
                ws.z[mb * n + ma] = zsum;
            }
        }
        const So4Complex* zz = ws.z.data();
        double sum = 0.0;
        for (std::int32_t mb = 0; 2 * mb < j; ++mb)
            for (std::int32_t ma = 0; ma <= j; ++ma) sum += real_dot(uj[mb * n + ma], zz[mb * n + ma]);
        if (j % 2 == 0) {
            const std::int32_t mid = j / 2;
            double half_row = 0.0;
            for (std::int32_t ma = 0; ma < mid; ++ma)
                half_row += real_dot(uj[mid * n + ma], zz[mid * n + ma]);
            sum += half_row + 0.5 * real_dot(uj[mid * n + mid], zz[mid * n + mid]);
        }
        row[t] = 2.0 * sum;
    }
}

}  // namespace nimbrel
