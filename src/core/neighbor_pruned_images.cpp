#include "core/neighbor_search_internal.hpp"

namespace nimbrel::neighbor_detail {

namespace {

// Answers the keep test of the pruned list (does any atom lie strictly within
// the cutoff of this point?) from an index over the atoms. Atoms that are not
// finite keep nothing, so they stay out of it.
struct NearAtoms {
    BinIndex index;
    std::vector<double> sorted;  // 3 per atom, in bin order
    double reject_lo[3], reject_hi[3];
    bool quick = false;
    double cut2;

    NearAtoms(const double* r, std::int32_t count, double cutoff, StepPoll& poll) : cut2(cutoff * cutoff) {
        Extent axis, whole;
        for (std::int64_t k = 0; k < count; ++k)
            for (int d = 0; d < 3; ++d) axis.add(d, r[3 * k + d]);
        const GridFrame g = grid_frame(axis, cutoff);
        std::int32_t lo[3], hi[3];
        point_box(g, r, count, lo, hi);
        set_box(index, g, lo, hi);
        std::vector<std::int64_t> key;
        std::vector<std::int32_t> which;
        for (std::int32_t k = 0; k < count; ++k) {
            const double* p = r + 3 * static_cast<std::int64_t>(k);
            if (!finite3(p)) continue;
            for (int d = 0; d < 3; ++d) whole.add(d, p[d]);
            key.push_back(index.key(bin_coord(g, 0, p[0]), bin_coord(g, 1, p[1]), bin_coord(g, 2, p[2])));
            which.push_back(k);
        }
        const std::vector<std::int32_t> order = index_points(index, key, poll);
        sorted.resize(3 * order.size());
        for (std::size_t j = 0; j < order.size(); ++j)
            for (int d = 0; d < 3; ++d) sorted[3 * j + d] = r[3 * which[order[j]] + d];
        // A point further than a few cutoffs from every atom on one axis is
        // turned away without consulting the bins; the margin is only trusted
        // where coordinates are resolved far more finely than the cutoff.
        double scale = 0.0;
        for (int d = 0; d < 3; ++d) {
            reject_lo[d] = whole.empty(d) ? kInf : whole.lo[d] - 3.0 * cutoff;
            reject_hi[d] = whole.empty(d) ? -kInf : whole.hi[d] + 3.0 * cutoff;
            if (!whole.empty(d)) scale = std::max({scale, std::fabs(whole.lo[d]), std::fabs(whole.hi[d])});
        }
        quick = cutoff > 1e-9 * scale;
    }

    bool any_within(const double* p) const {
        if (!finite3(p)) return false;
        if (quick && (p[0] < reject_lo[0] || p[0] > reject_hi[0] || p[1] < reject_lo[1] ||
                      p[1] > reject_hi[1] || p[2] < reject_lo[2] || p[2] > reject_hi[2]))
            return false;
        std::int32_t runs[18];
        const int n = near_runs(index, p, runs);
        const double* a = sorted.data();
        for (int q = 0; q < n; q += 2)
            for (std::int32_t j = runs[q]; j < runs[q + 1]; ++j) {
                const double dx = p[0] - a[3 * j], dy = p[1] - a[3 * j + 1], dz = p[2] - a[3 * j + 2];
                if (dz * dz + (dx * dx + dy * dy) < cut2) return true;
            }
        return false;
    }
};

}  // namespace

void pruned_images(const Lattice& L, const std::vector<double>& frac, PeriodicImages& im, BinIndex& index,
                   StepPoll& poll) {
    const double* r = L.r;
    const std::int64_t unset = 0;
    for (std::int32_t k = 0; k < L.count; ++k) {
        const double* p = r + 3 * static_cast<std::int64_t>(k);
        im.push(L.first + k, 0, 0, 0, p[0], p[1], p[2], unset);
    }
    const NearAtoms atoms(r, L.count, L.cutoff, poll);
    for (std::int32_t l = -L.range[0]; l <= L.range[0]; ++l)
        for (std::int32_t m = -L.range[1]; m <= L.range[1]; ++m)
            for (std::int32_t n = -L.range[2]; n <= L.range[2]; ++n) {
                if (l == 0 && m == 0 && n == 0) continue;
                for (std::int32_t k = 0; k < L.count; ++k) {
                    const double* fk = frac.data() + 3 * static_cast<std::int64_t>(k);
                    const double fa = fk[0] - l, fb = fk[1] - m, fc = fk[2] - n;
                    double p[3];
                    for (int j = 0; j < 3; ++j)
                        p[j] = (fa * L.f->a[0][j] + fb * L.f->a[1][j]) + fc * L.f->a[2][j];
                    if (atoms.any_within(p)) im.push(L.first + k, -l, -m, -n, p[0], p[1], p[2], unset);
                }
                poll.step(L.count);
            }

    index_listed_images(L, im, index, poll);
}

}  // namespace nimbrel::neighbor_detail
