#include "functions/ead/ead.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/constants.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel {

namespace {

// 170! is the largest factorial a double holds; the degree sums scale by L!.
constexpr std::int32_t kMaxDegree = 170;

// The cutoff function, 1 at a neighbour's centre and 0 at the cutoff.
inline double ead_cutoff_factor(double r, double cutoff) {
    return (std::cos(r * kPi / cutoff) + 1.0) * 0.5;
}

// Scratch of one call, sized once and reused for every centre.
struct EadRun {
    const StructureBatch& batch;
    const EadParameters& p;
    const NeighborList& list;
    std::vector<EadMomentTuple> moments;
    std::vector<double> moment_norm;   // sqrt(lx! ly! lz!) per moment
    std::vector<double> factorial;     // L! per degree
    std::vector<double> cutoff_power;  // r_c^(2L) per degree
    std::vector<double> powers;        // x^l, y^l, z^l of the current entry
    std::vector<double> gaussian;      // per (eta, rs) of the current entry
    std::vector<double> acc;           // [moment][eta][rs]
    std::vector<double> running;       // per (eta, rs): the degree sums so far

    EadRun(const StructureBatch& b, const EadParameters& params, const NeighborList& nl)
        : batch(b), p(params), list(nl), moments(ead_moments(params.max_degree)) {
        const std::size_t degrees = static_cast<std::size_t>(p.max_degree) + 1;
        moment_norm.reserve(moments.size());
        for (const EadMomentTuple& t : moments)
            moment_norm.push_back(
                std::sqrt(std::tgamma(t.lx + 1.0) * std::tgamma(t.ly + 1.0) * std::tgamma(t.lz + 1.0)));
        for (std::size_t l = 0; l < degrees; ++l) {
            factorial.push_back(std::tgamma(static_cast<double>(l) + 1.0));
            cutoff_power.push_back(std::pow(p.cutoff, 2.0 * static_cast<double>(l)));
        }
        powers.resize(3 * degrees);
        gaussian.resize(p.eta.size() * p.rs.size());
        running.resize(gaussian.size());
        acc.resize(static_cast<std::size_t>(checked_product(static_cast<std::int64_t>(moments.size()),
                                                            static_cast<std::int64_t>(p.eta.size()),
                                                            p.rs.size())));
    }

    // A cutoff far beyond the cell gives one centre millions of pairs, so
    // the latch is read along them; a cancellation seen there ends the call.
    void row(std::int64_t i, double* out, CancelLatch& latch) {
        const std::size_t ne = p.eta.size(), nr = p.rs.size(), pairs = ne * nr;
        const std::size_t degrees = factorial.size();
        std::fill(acc.begin(), acc.end(), 0.0);
        // A high degree with many Gaussians makes each pair costly.
        const std::int64_t stride = CancelLatch::stride_for(
            static_cast<std::int64_t>(acc.size() + degrees * 3 + pairs));
        for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
            if (latch.poll_every(e - list.row_offsets[i], stride)) throw CancelledError();
            const std::int32_t j = list.neighbors[e];
            const std::int32_t* shift = list.shifts.data() + 3 * e;
            if (j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
            // The search includes r = r_c; a neighbour there has no weight.
            if (!(r > 0.0 && r < p.cutoff)) continue;
            const double fc = ead_cutoff_factor(r, p.cutoff);
            const double z = static_cast<double>(batch.numbers[j]);
            const double* d = list.displacements.data() + 3 * e;
            for (std::size_t l = 0; l < degrees; ++l)
                for (int c = 0; c < 3; ++c) powers[3 * l + c] = std::pow(d[c], static_cast<double>(l));
            for (std::size_t a = 0; a < ne; ++a)
                for (std::size_t k = 0; k < nr; ++k) {
                    const double dr = r - p.rs[k];
                    gaussian[a * nr + k] = std::exp(-p.eta[a] * dr * dr);
                }
            for (std::size_t t = 0; t < moments.size(); ++t) {
                const EadMomentTuple& m = moments[t];
                const double value = powers[3 * m.lx] * powers[3 * m.ly + 1] * powers[3 * m.lz + 2] /
                                     moment_norm[t];
                double* at = acc.data() + t * pairs;
                for (std::size_t q = 0; q < pairs; ++q) at[q] += gaussian[q] * value * z * fc;
            }
        }
        // Degree L sums the squares of every moment of degree at most L, in
        // list order, so each degree continues the running sums of the last.
        std::fill(running.begin(), running.end(), 0.0);
        std::size_t t = 0;
        for (std::size_t l = 0; l < degrees; ++l) {
            for (const std::size_t last = (l + 1) * (l + 2) * (l + 3) / 6; t < last; ++t) {
                const double* at = acc.data() + t * pairs;
                for (std::size_t q = 0; q < pairs; ++q) running[q] += at[q] * at[q];
            }
            for (std::size_t q = 0; q < pairs; ++q)
                out[l * pairs + q] = running[q] * factorial[l] / cutoff_power[l];
        }
    }
};

// The distances a kept neighbour can have: the square root of a positive
// squared distance, below the cutoff; false when no neighbour is ever kept
// or the cutoff is not finite (which the search refuses).
bool kept_range(double cutoff, double& r_lo, double& r_hi) {
    if (!std::isfinite(cutoff)) return false;
    r_lo = std::sqrt(std::numeric_limits<double>::denorm_min());
    r_hi = std::nextafter(cutoff, 0.0);
    return r_lo <= r_hi;
}

// Whether each (eta, rs) Gaussian is finite at every distance a kept
// neighbour can have. The exponent grows in magnitude with |r - rs|, so the
// kept distance nearest rs and the two ends of the range decide. Where the
// Gaussian is NaN or infinite at one of them, a neighbour there gives a NaN or
// infinite row: a NaN parameter, an infinite eta at r = rs (inf x 0), eta 0
// with an infinite rs (0 x inf), a negative eta whose Gaussian overflows.
bool gaussians_finite(const EadParameters& p) {
    for (double e : p.eta)
        if (std::isnan(e)) return false;
    for (double c : p.rs)
        if (std::isnan(c)) return false;
    double r_lo = 0.0, r_hi = 0.0;
    if (!kept_range(p.cutoff, r_lo, r_hi)) return true;
    for (double e : p.eta)
        for (double c : p.rs)
            for (double r : {std::min(std::max(c, r_lo), r_hi), r_lo, r_hi}) {
                const double dr = r - c;
                if (!std::isfinite(std::exp(-e * dr * dr))) return false;
            }
    return true;
}

// The degree-0 entry of a lone neighbour is the square of its weight
// ((G x 1) x Z) x fc. A growing Gaussian (eta < 0) times the falling cutoff
// peaks inside the range, so the ends do not bound that weight: where it
// squares beyond a double for the heaviest neighbour the batch check lets
// through, one neighbour gives an infinite row. Assumes gaussians_finite.
bool weights_square_finite(const EadParameters& p) {
    double r_lo = 0.0, r_hi = 0.0;
    if (!kept_range(p.cutoff, r_lo, r_hi)) return true;
    const double z = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    const double k = kPi / p.cutoff;
    for (double e : p.eta) {
        // eta >= 0 keeps G <= 1, and z^2 is far inside the range.
        if (!(e < 0.0)) continue;
        for (double c : p.rs) {
            const auto squares_finite = [&](double r) {
                const double dr = r - c;
                const double w = std::exp(-e * dr * dr) * 1.0 * z * ead_cutoff_factor(r, p.cutoff);
                return std::isfinite(w * w);
            };
            if (!squares_finite(r_lo) || !squares_finite(r_hi)) return false;
            // d/dr log(G fc) = g(r) = 2|eta|(r - rs) - k tan(k r / 2). g is
            // negative below rs and concave, so an inner maximum is the zero
            // of g on its falling side, right of g's peak r_peak.
            const double a = -e;
            const auto g = [&](double r) { return 2.0 * a * (r - c) - k * std::tan(0.5 * k * r); };
            const double arg = kPi / (2.0 * p.cutoff * std::sqrt(a));
            double left = arg < 1.0 ? std::acos(arg) * 2.0 / k : r_lo;
            left = std::min(std::max(left, r_lo), r_hi);
            if (!(g(left) > 0.0)) continue;  // falls from the peak on: no inner maximum
            double right = r_hi;
            for (int it = 0; it < 200 && left < right; ++it) {
                const double mid = left + (right - left) * 0.5;
                if (mid <= left || mid >= right) break;
                (g(mid) > 0.0 ? left : right) = mid;
            }
            // The kernel's own arithmetic on the few distances around the peak.
            double r = left;
            for (int step = 0; step < 8; ++step) r = std::nextafter(r, 0.0);
            for (int step = 0; step < 17 && r <= r_hi; ++step, r = std::nextafter(r, p.cutoff))
                if (!squares_finite(r)) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<EadMomentTuple> ead_moments(std::int32_t max_degree) {
    std::vector<EadMomentTuple> list;
    for (std::int32_t l = 0; l <= max_degree; ++l)
        for (std::int32_t lx = 0; lx <= l; ++lx)
            for (std::int32_t ly = 0; ly <= l - lx; ++ly) list.push_back({lx, ly, l - lx - ly, l});
    return list;
}

std::vector<std::int64_t> ead_shape(const StructureBatch& b, const EadParameters& p) {
    const std::int64_t width = checked_product(static_cast<std::int64_t>(p.max_degree) + 1,
                                               static_cast<std::int64_t>(p.eta.size()), p.rs.size());
    // The byte count must fit too, also without rows: the strides are
    // formed from the width.
    if (width > 0) checked_product(std::max<std::int64_t>(b.n_atoms, 1), width, sizeof(double));
    return {b.n_atoms, width};
}

void compute_ead(const StructureBatch& b, const EadParameters& p, double* out, const ControlPtr& control) {
    validate_structure_batch_with_numbers(b);
    if (p.max_degree < 0 || p.cutoff <= 0.0 || p.eta.empty() || p.rs.empty())
        fail("invalid EAD parameters");
    // Every degree scales by L! and divides by r_c^(2L). Where the factorial
    // or that power leaves the double range the row would come out inf,
    // inf/inf or 0/0 on legal input; the power is monotonic in L, so the
    // highest degree decides.
    bool sound = p.max_degree <= kMaxDegree;
    if (sound && std::isfinite(p.cutoff)) {
        const double top = std::pow(p.cutoff, 2.0 * static_cast<double>(p.max_degree));
        sound = top > 0.0 && std::isfinite(top);
    }
    sound = sound && gaussians_finite(p) && weights_square_finite(p);
    CancelLatch latch(control);
    if (latch.poll()) throw CancelledError();
    control->reset(b.n_structures);

    NeighborList list;
    // Refused degrees never reach the kernel, and their moment lists can
    // exceed any memory: the scratch is made only for a sound call.
    std::optional<EadRun> run;
    if (sound) run.emplace(b, p, list);
    const std::int64_t width = ead_shape(b, p)[1];
    const NeighborSearchParameters search = neighbor_search(p.cutoff, pair_fill_for_threads(0));
    search_in_chunks(list, b, control, latch, search, [&](std::int64_t first, std::int64_t last) {
        // After every structure's search (the driver searches the rest
        // first), so the search's own refusals come before this one.
        if (!sound) fail("invalid EAD parameters");
        for (std::int64_t s = first; s < last; ++s) {
            if (latch.poll()) throw CancelledError();
            for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i)
                run->row(i, out + i * width, latch);
            control->advance();
        }
    });
}

}  // namespace nimbrel
