#include "core/neighbor_search_internal.hpp"

namespace nimbrel::neighbor_detail {

namespace {

// Images are generated twice (the extent of the list, then the images near
// the centres) so that only those are stored; small lists of a few atoms are
// built whole instead.
constexpr double kSmallList = 32768.0;
constexpr std::int32_t kFewAtoms = 4;

// Most images of a large cell lie far outside the box; a multiplication by the
// inverse bin size tells which without the division that places them exactly.
// It is within half a bin of the quotient for any point of the grid, so only
// points that are certainly outside are turned away.
struct BoxFilter {
    double lower[3], inv_size[3], below[3], above[3];
    explicit BoxFilter(const BinIndex& ix) {
        for (int d = 0; d < 3; ++d) {
            lower[d] = ix.g.lower[d];
            inv_size[d] = 1.0 / ix.g.bin_size[d];
            below[d] = ix.box_lo[d] > 0 ? ix.box_lo[d] - 0.5 : -kInf;
            above[d] = ix.box_hi[d] < ix.g.bin_count[d] - 1 ? ix.box_hi[d] + 1.5 : kInf;
        }
    }
    bool below_axis(int d, double p) const { return (p - lower[d]) * inv_size[d] < below[d]; }
    bool above_axis(int d, double p) const { return (p - lower[d]) * inv_size[d] >= above[d]; }
    bool outside(double px, double py, double pz) const {
        const double tx = (px - lower[0]) * inv_size[0];
        const double ty = (py - lower[1]) * inv_size[1];
        const double tz = (pz - lower[2]) * inv_size[2];
        return tx < below[0] || tx >= above[0] || ty < below[1] || ty >= above[1] || tz < below[2] ||
               tz >= above[2];
    }
};

}  // namespace

PeriodicImages sorted_images(PeriodicImages&& im, const std::vector<std::int32_t>& order, StepPoll& poll) {
    const std::size_t n = im.size();
    PeriodicImages s;
    s.x.resize(n);
    s.y.resize(n);
    s.z.resize(n);
    s.atom.resize(n);
    s.shift.resize(3 * n);
    in_blocks(n, poll, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
            const std::size_t i = static_cast<std::size_t>(order[j]);
            s.x[j] = im.x[i];
            s.y[j] = im.y[i];
            s.z[j] = im.z[i];
            s.atom[j] = im.atom[i];
            s.shift[3 * j] = im.shift[3 * i];
            s.shift[3 * j + 1] = im.shift[3 * i + 1];
            s.shift[3 * j + 2] = im.shift[3 * i + 2];
        }
    });
    im = PeriodicImages();
    return s;
}

double in_cell_range(const CellFrame& f, double cutoff, int j) {
    const double col = std::sqrt((f.inv[0][j] * f.inv[0][j] + f.inv[1][j] * f.inv[1][j]) +
                                 f.inv[2][j] * f.inv[2][j]);
    return std::floor(cutoff * col + 1.0);
}

double atom_range(const CellFrame& f, const std::vector<double>& frac, std::int64_t n_atoms, double cutoff,
                  int j) {
    double lo = kInf, hi = -kInf;
    for (std::int64_t k = 0; k < n_atoms; ++k) {
        const double v = frac[3 * k + j];
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const double span = lo <= hi ? hi - lo : 0.0;
    const double col = std::sqrt((f.inv[0][j] * f.inv[0][j] + f.inv[1][j] * f.inv[1][j]) +
                                 f.inv[2][j] * f.inv[2][j]);
    return std::floor(cutoff * col + std::max(1.0, span));
}

void check_image_count(const std::int32_t (&range)[3], std::int64_t count) {
    const double cells = static_cast<double>(2 * static_cast<std::int64_t>(range[0]) + 1) *
                         static_cast<double>(2 * static_cast<std::int64_t>(range[1]) + 1) *
                         static_cast<double>(2 * static_cast<std::int64_t>(range[2]) + 1);
    if (!(cells * static_cast<double>(count) < kIndexLimit)) too_large();
}

void index_listed_images(const Lattice& L, PeriodicImages& im, BinIndex& index, StepPoll& poll) {
    Extent all;
    in_blocks(im.size(), poll, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            all.add(0, im.x[i]);
            all.add(1, im.y[i]);
            all.add(2, im.z[i]);
        }
    });
    const GridFrame g = grid_frame(all, L.cutoff);
    std::int32_t lo[3], hi[3];
    point_box(g, L.r, L.count, lo, hi);
    set_box(index, g, lo, hi);
    std::size_t w = 0;
    in_blocks(im.size(), poll, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const double p[3] = {im.x[i], im.y[i], im.z[i]};
            if (!finite3(p)) continue;
            const std::int32_t b[3] = {bin_coord(g, 0, p[0]), bin_coord(g, 1, p[1]), bin_coord(g, 2, p[2])};
            if (!index.in_box(0, b[0]) || !index.in_box(1, b[1]) || !index.in_box(2, b[2])) continue;
            im.x[w] = p[0];
            im.y[w] = p[1];
            im.z[w] = p[2];
            im.atom[w] = im.atom[i];
            for (int d = 0; d < 3; ++d) im.shift[3 * w + d] = im.shift[3 * i + d];
            im.key[w] = index.key(b[0], b[1], b[2]);
            ++w;
        }
    });
    im.x.resize(w);
    im.y.resize(w);
    im.z.resize(w);
    im.atom.resize(w);
    im.shift.resize(3 * w);
    im.key.resize(w);
}

// Every image of the list, generated on the fly: the grid is the one the whole
// list defines, but only images in bins some centre looks at are kept. Rounding
// is monotonic, so each shift's extreme coordinates are its extreme atoms'.
void lattice_images(const Lattice& L, PeriodicImages& im, BinIndex& index, StepPoll& poll) {
    const double* r = L.r;
    const double every = static_cast<double>(L.count) *
                         static_cast<double>(2 * static_cast<std::int64_t>(L.range[0]) + 1) *
                         static_cast<double>(2 * static_cast<std::int64_t>(L.range[1]) + 1) *
                         static_cast<double>(2 * static_cast<std::int64_t>(L.range[2]) + 1);
    if (L.count <= kFewAtoms && every <= kSmallList) {
        // A handful of atoms per shift: the shifts' own bookkeeping would cost
        // more than storing every image, and the list is small.
        im.reserve(static_cast<std::size_t>(every));
        for (std::int32_t l = -L.range[0]; l <= L.range[0]; ++l)
            for (std::int32_t m = -L.range[1]; m <= L.range[1]; ++m)
                for (std::int32_t n = -L.range[2]; n <= L.range[2]; ++n) {
                    double t[3];
                    translation(*L.f, l, m, n, t);
                    for (std::int32_t k = 0; k < L.count; ++k) {
                        const double* p = r + 3 * static_cast<std::int64_t>(k);
                        im.push(L.first + k, l, m, n, p[0] + t[0], p[1] + t[1], p[2] + t[2], 0);
                    }
                }
        index_listed_images(L, im, index, poll);
        return;
    }
    Extent axis, whole;
    for (std::int64_t k = 0; k < L.count; ++k)
        for (int d = 0; d < 3; ++d) axis.add(d, r[3 * k + d]);
    std::vector<std::int32_t> finite_atoms;
    for (std::int32_t k = 0; k < L.count; ++k)
        if (finite3(r + 3 * static_cast<std::int64_t>(k))) {
            finite_atoms.push_back(k);
            for (int d = 0; d < 3; ++d) whole.add(d, r[3 * k + d]);
        }

    const auto for_each_shift = [&](auto&& visit) {
        for (std::int32_t l = -L.range[0]; l <= L.range[0]; ++l)
            for (std::int32_t m = -L.range[1]; m <= L.range[1]; ++m)
                for (std::int32_t n = -L.range[2]; n <= L.range[2]; ++n) {
                    double t[3];
                    translation(*L.f, l, m, n, t);
                    visit(l, m, n, t);
                    poll.step(L.count);
                }
    };

    Extent images;
    for_each_shift([&](std::int32_t, std::int32_t, std::int32_t, const double(&t)[3]) {
        for (int d = 0; d < 3; ++d) {
            if (axis.empty(d)) continue;
            const double lo = axis.lo[d] + t[d], hi = axis.hi[d] + t[d];
            if (std::isfinite(lo) && std::isfinite(hi)) {
                images.add(d, lo);
                images.add(d, hi);
            } else {
                for (std::int64_t k = 0; k < L.count; ++k) images.add(d, r[3 * k + d] + t[d]);
            }
        }
    });
    const GridFrame g = grid_frame(images, L.cutoff);
    std::int32_t lo[3], hi[3];
    point_box(g, r, L.count, lo, hi);
    set_box(index, g, lo, hi);
    if (index.empty_box() || finite_atoms.empty()) return;
    const BoxFilter reject(index);
    // A shift whose atoms all lie certainly outside the box on one axis keeps
    // nothing; one that may reach it is looked at atom by atom.
    const auto misses_box = [&](const double(&t)[3]) {
        for (int d = 0; d < 3; ++d) {
            const double a = whole.lo[d] + t[d], b = whole.hi[d] + t[d];
            if (!std::isfinite(a) || !std::isfinite(b)) continue;
            if (reject.below_axis(d, b) || reject.above_axis(d, a)) return true;
        }
        return false;
    };

    // Every atom of every shift that reaches the box is the most that can be
    // kept: a list that cannot fit is refused before any of it is built. Only
    // a list that could be that large at all needs the count.
    if (every * 48.0 > 1e9) {
        double most = 0.0;
        for_each_shift([&](std::int32_t, std::int32_t, std::int32_t, const double(&t)[3]) {
            if (!misses_box(t)) most += static_cast<double>(finite_atoms.size());
        });
        check_fits_memory(most * 48.0);
    }

    for_each_shift([&](std::int32_t l, std::int32_t m, std::int32_t n, const double(&t)[3]) {
        if (misses_box(t)) return;
        for (const std::int32_t k : finite_atoms) {
            const double* p = r + 3 * static_cast<std::int64_t>(k);
            const double px = p[0] + t[0], py = p[1] + t[1], pz = p[2] + t[2];
            if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(pz)) continue;
            if (reject.outside(px, py, pz)) continue;
            const std::int32_t bx = bin_coord(g, 0, px);
            if (!index.in_box(0, bx)) continue;
            const std::int32_t by = bin_coord(g, 1, py);
            if (!index.in_box(1, by)) continue;
            const std::int32_t bz = bin_coord(g, 2, pz);
            if (!index.in_box(2, bz)) continue;
            im.push(L.first + k, l, m, n, px, py, pz, index.key(bx, by, bz));
        }
    });
}

}  // namespace nimbrel::neighbor_detail
