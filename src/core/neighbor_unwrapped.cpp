#include <array>
#include <utility>

#include "core/checked.hpp"
#include "core/neighbor_search_internal.hpp"

namespace nimbrel::neighbor_detail {

namespace {

inline std::int32_t shift_sum(std::int32_t s, std::int64_t ok, std::int64_t oj) {
    const std::int64_t v = static_cast<std::int64_t>(s) + ok - oj;
    if (v < INT32_MIN || v > INT32_MAX) too_large();
    return static_cast<std::int32_t>(v);
}

}  // namespace

// The first stage of the wrapped search, and all it refuses before it forms
// any image.
void wrap_lattice(WrappedLattice& w, const Lattice& L, const std::vector<double>& frac) {
    const CellFrame& f = *L.f;
    const std::int64_t n = L.count;
    std::vector<std::int64_t>& cell_of = w.cell_of;
    std::vector<double>& wrapped = w.wrapped;
    cell_of.assign(static_cast<std::size_t>(3 * n), 0);
    wrapped.resize(static_cast<std::size_t>(3 * n));
    double scale = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double* p = L.r + 3 * k;
        double o[3] = {0, 0, 0};
        if (finite3(p) && finite3(frac.data() + 3 * k)) {
            for (int d = 0; d < 3; ++d) {
                o[d] = std::floor(frac[3 * k + d]);
                if (!(std::fabs(o[d]) < kIndexLimit / 2)) too_large();
                cell_of[3 * k + d] = static_cast<std::int64_t>(o[d]);
                scale = std::max(scale, std::fabs(p[d]));
            }
        }
        double t[3];
        translation(f, o[0], o[1], o[2], t);
        for (int d = 0; d < 3; ++d) {
            wrapped[3 * k + d] = p[d] - t[d];
            if (std::isfinite(t[d])) scale = std::max(scale, std::fabs(t[d]));
        }
    }
    // Moving an atom by whole cells rounds its position by a few units in the
    // last place of the coordinates involved; the wider cutoff covers that.
    const double wide = L.cutoff * (1.0 + 1e-10) + 1e-12 * scale;

    std::vector<double>& wrapped_frac = w.wrapped_frac;
    wrapped_frac.resize(static_cast<std::size_t>(3 * n));
    for (std::int64_t k = 0; k < n; ++k) fractional(f, wrapped.data() + 3 * k, wrapped_frac.data() + 3 * k);
    Lattice& W = w.W;
    W = L;
    W.r = wrapped.data();
    W.cutoff = wide;
    for (int j = 0; j < 3; ++j) {
        const double range = atom_range(f, wrapped_frac, n, wide, j);
        if (!(range < kIndexLimit / 2)) too_large();
        W.range[j] = static_cast<std::int32_t>(range);
    }
}

// Atoms spread over many cells. The search runs over the atoms moved into the
// cell by whole lattice vectors, with a cutoff a little larger than asked, and
// so finds every pair at what the output costs; each candidate then gets back
// its shift from the original positions and is measured and tested from them,
// with the arithmetic of the complete image list, so pairs, shifts and
// displacements are those of that list.
void unwrapped_search(NeighborList& result, const Lattice& L, const std::vector<double>& frac,
                      const NeighborSearchParameters& search, CancelLatch& latch) {
    const CellFrame& f = *L.f;
    const std::int64_t n = L.count;
    WrappedLattice w;
    wrap_lattice(w, L, frac);
    const std::vector<std::int64_t>& cell_of = w.cell_of;
    const std::vector<double>& wrapped_frac = w.wrapped_frac;
    const Lattice& W = w.W;
    const double wide = W.cutoff;
    NeighborSearchParameters inner = search;
    inner.cutoff = wide;
    inner.prune_images = false;
    inner.with_shifts = true;
    NeighborList cand;
    cand.row_offsets.assign(static_cast<std::size_t>(n + 1), 0);
    lattice_search(cand, W, wrapped_frac, inner, latch);

    const double cut2 = L.cutoff * L.cutoff;
    const std::size_t m = cand.neighbors.size();
    std::vector<double> image(3 * m), d2(m);
    std::vector<std::int32_t> shift(3 * m);
    std::vector<char> keep(m, 0);
    // Each candidate costs about what finding it did: read the latch as the scan does.
    StepPoll poll(latch);
    for (std::int64_t k = 0; k < n; ++k)
        for (std::int64_t p = cand.row_offsets[k]; p < cand.row_offsets[k + 1]; ++p) {
            poll.step();
            const std::int64_t j = cand.neighbors[p] - L.first;
            std::int32_t* s = &shift[3 * p];
            for (int d = 0; d < 3; ++d)
                s[d] = shift_sum(cand.shifts[3 * p + d], cell_of[3 * k + d], cell_of[3 * j + d]);
            double* q = &image[3 * p];
            const double* rj = L.r + 3 * j;
            if (!search.prune_images) {
                double t[3];
                translation(f, s[0], s[1], s[2], t);
                for (int d = 0; d < 3; ++d) q[d] = rj[d] + t[d];
            } else if (s[0] == 0 && s[1] == 0 && s[2] == 0) {
                for (int d = 0; d < 3; ++d) q[d] = rj[d];
            } else {
                const double* fj = frac.data() + 3 * j;
                const double fa = fj[0] - -double(s[0]), fb = fj[1] - -double(s[1]),
                             fc = fj[2] - -double(s[2]);
                for (int d = 0; d < 3; ++d) q[d] = (fa * f.a[0][d] + fb * f.a[1][d]) + fc * f.a[2][d];
            }
            const double* rk = L.r + 3 * k;
            const double dx = q[0] - rk[0], dy = q[1] - rk[1], dz = q[2] - rk[2];
            d2[p] = dz * dz + (dx * dx + dy * dy);
            keep[p] = d2[p] <= cut2;
        }
    if (search.prune_images) {
        // An image at exactly the cutoff of its centre exists in the pruned list
        // only if some atom lies strictly within the cutoff of it.
        std::vector<std::size_t> doubtful;
        for (std::size_t p = 0; p < m; ++p) {
            const std::int32_t* s = &shift[3 * p];
            if (keep[p] && !(d2[p] < cut2) && (s[0] != 0 || s[1] != 0 || s[2] != 0)) doubtful.push_back(p);
        }
        if (!doubtful.empty()) {
            using Key = std::pair<std::int32_t, std::array<std::int32_t, 3>>;
            std::vector<Key> strict;
            for (std::size_t p = 0; p < m; ++p)
                if (d2[p] < cut2)
                    strict.push_back(
                        {cand.neighbors[p], {shift[3 * p], shift[3 * p + 1], shift[3 * p + 2]}});
            std::sort(strict.begin(), strict.end());
            for (const std::size_t p : doubtful) {
                const Key key{cand.neighbors[p], {shift[3 * p], shift[3 * p + 1], shift[3 * p + 2]}};
                keep[p] = std::binary_search(strict.begin(), strict.end(), key);
            }
        }
    }

    std::vector<std::int64_t>& rows = result.row_offsets;
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t c = 0;
        for (std::int64_t p = cand.row_offsets[k]; p < cand.row_offsets[k + 1]; ++p) c += keep[p];
        rows[k + 1] = rows[k] + c;
    }
    const std::int64_t total = rows[n];
    check_fits_memory(static_cast<double>(total) * (search.with_shifts ? 48.0 : 36.0));
    result.neighbors.resize(static_cast<std::size_t>(total));
    result.shifts.resize(search.with_shifts ? static_cast<std::size_t>(checked_mul(3, total)) : 0);
    result.displacements.resize(static_cast<std::size_t>(checked_mul(3, total)));
    result.squared_distances.resize(static_cast<std::size_t>(total));
    std::int64_t out = 0;
    for (std::int64_t k = 0; k < n; ++k)
        for (std::int64_t p = cand.row_offsets[k]; p < cand.row_offsets[k + 1]; ++p) {
            poll.step();
            if (!keep[p]) continue;
            result.neighbors[out] = cand.neighbors[p];
            if (search.with_shifts)
                for (int d = 0; d < 3; ++d) result.shifts[3 * out + d] = shift[3 * p + d];
            const double* q = &image[3 * p];
            const double* rk = L.r + 3 * k;
            for (int d = 0; d < 3; ++d) result.displacements[3 * out + d] = q[d] - rk[d];
            result.squared_distances[out] = d2[p];
            ++out;
        }
}

}  // namespace nimbrel::neighbor_detail
