#include "core/neighbor_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/cell_frame.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/memory.hpp"

namespace nimbrel {

namespace {

constexpr const char* kTooLarge = "neighbor search is too large for this cell and cutoff";

// Image positions are 32-bit indices into the image list and the bin table.
constexpr double kIndexLimit = 2147483648.0;  // 2^31
constexpr double kInf = std::numeric_limits<double>::infinity();
// Images are generated twice (the extent of the list, then the images near
// the centres) so that only those are stored; small lists of a few atoms are
// built whole instead.
constexpr double kSmallList = 32768.0;
constexpr std::int32_t kFewAtoms = 4;

[[noreturn]] void too_large() { fail(kTooLarge); }

inline void fractional(const CellFrame& f, const double* r, double* out) {
    for (int j = 0; j < 3; ++j) out[j] = (r[0] * f.inv[0][j] + r[1] * f.inv[1][j]) + r[2] * f.inv[2][j];
}

inline bool finite3(const double* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The lattice translation of a shift, grouped as image positions have always
// been formed from it.
inline void translation(const CellFrame& f, double l, double m, double n, double (&t)[3]) {
    for (int j = 0; j < 3; ++j) t[j] = n * f.a[2][j] + (l * f.a[0][j] + m * f.a[1][j]);
}

// Smallest and largest finite value per axis.
struct Extent {
    double lo[3] = {kInf, kInf, kInf};
    double hi[3] = {-kInf, -kInf, -kInf};
    void add(int d, double v) {
        if (!std::isfinite(v)) return;
        lo[d] = std::min(lo[d], v);
        hi[d] = std::max(hi[d], v);
    }
    bool empty(int d) const { return !(lo[d] <= hi[d]); }
};

// Bins at least one cutoff wide over the extent of every image, occupied or not.
struct GridFrame {
    double lower[3];
    double upper[3];
    double bin_size[3];
    std::int32_t bin_count[3];
};

GridFrame grid_frame(const Extent& e, double cutoff) {
    GridFrame g;
    for (int d = 0; d < 3; ++d) {
        double lo = e.lo[d], hi = e.hi[d];
        if (!(lo <= hi)) lo = hi = 0.0;
        g.lower[d] = lo - 1e-10;
        g.upper[d] = hi + 1e-10;
        const double extent = g.upper[d] - g.lower[d];
        const double count = std::max(1.0, std::trunc(extent / cutoff));
        if (!(count < kIndexLimit)) too_large();
        g.bin_count[d] = static_cast<std::int32_t>(count);
        g.bin_size[d] = std::max(extent / count, cutoff);
    }
    return g;
}

// Clamping happens before the conversion, so NaN and infinite coordinates
// land in an edge bin instead of indexing outside the grid.
inline std::int32_t bin_coord(double p, double lower, double size, std::int32_t count) {
    const double t = (p - lower) / size;
    if (!(t >= 0.0)) return 0;
    if (t >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::int32_t>(t);
}

inline std::int32_t bin_coord(const GridFrame& g, int d, double p) {
    return bin_coord(p, g.lower[d], g.bin_size[d], g.bin_count[d]);
}

// The bins that can hold a point a centre looks at, and the points in them
// sorted by bin (z, then y, then x) and stably inside a bin. Only this box is
// indexed, and only its occupied bins when it is mostly empty, so memory
// follows the points and not the volume of the grid.
struct BinIndex {
    GridFrame g;
    std::int32_t box_lo[3];
    std::int32_t box_hi[3];
    std::int64_t dims[3];
    bool dense = true;
    std::vector<std::int32_t> start;  // per bin of the box (dense) or occupied bin (sparse), plus one
    std::vector<std::int64_t> keys;   // sparse: the occupied bins, ascending

    bool empty_box() const {
        return box_lo[0] > box_hi[0] || box_lo[1] > box_hi[1] || box_lo[2] > box_hi[2];
    }
    bool in_box(int d, std::int32_t b) const { return b >= box_lo[d] && b <= box_hi[d]; }
    // Ascending in the grid's bin index for bins inside the box.
    std::int64_t key(std::int32_t ix, std::int32_t iy, std::int32_t iz) const {
        return (ix - box_lo[0]) + dims[0] * ((iy - box_lo[1]) + dims[1] * (iz - box_lo[2]));
    }
};

// The box: one bin around the bins of the given points, inside the grid.
void set_box(BinIndex& ix, const GridFrame& g, const std::int32_t (&lo)[3], const std::int32_t (&hi)[3]) {
    ix.g = g;
    const bool none = lo[0] > hi[0];
    for (int d = 0; d < 3; ++d) {
        if (none) {
            ix.box_lo[d] = 1;
            ix.box_hi[d] = 0;
            ix.dims[d] = 0;
            continue;
        }
        ix.box_lo[d] = std::max(0, lo[d] - 1);
        ix.box_hi[d] = std::min(hi[d] + 1, g.bin_count[d] - 1);
        ix.dims[d] = std::max<std::int64_t>(0, static_cast<std::int64_t>(ix.box_hi[d]) - ix.box_lo[d] + 1);
    }
    if (!(static_cast<double>(ix.dims[0]) * static_cast<double>(ix.dims[1]) *
              static_cast<double>(ix.dims[2]) <
          4.0e18))
        too_large();
}

// The bin box of the points with finite coordinates; lo > hi when there is none.
void point_box(const GridFrame& g, const double* p, std::int64_t n, std::int32_t (&lo)[3],
               std::int32_t (&hi)[3]) {
    for (int d = 0; d < 3; ++d) lo[d] = INT32_MAX, hi[d] = INT32_MIN;
    for (std::int64_t k = 0; k < n; ++k) {
        const double* q = p + 3 * k;
        if (!finite3(q)) continue;
        for (int d = 0; d < 3; ++d) {
            const std::int32_t b = bin_coord(g, d, q[d]);
            lo[d] = std::min(lo[d], b);
            hi[d] = std::max(hi[d], b);
        }
    }
    if (lo[0] > hi[0]) lo[0] = lo[1] = lo[2] = 1, hi[0] = hi[1] = hi[2] = -1;
}

// Sorts points (given by their keys, all inside the box, in list order) into
// bin order; returns the point index of each sorted position.
std::vector<std::int32_t> index_points(BinIndex& ix, const std::vector<std::int64_t>& key) {
    const std::size_t n = key.size();
    std::vector<std::int32_t> order(n);
    const double box = static_cast<double>(ix.dims[0]) * static_cast<double>(ix.dims[1]) *
                       static_cast<double>(ix.dims[2]);
    ix.dense = box <= std::max(65536.0, 4.0 * static_cast<double>(n));
    if (ix.dense) {
        // Stable counting sort over every bin of the box.
        const std::size_t bins = static_cast<std::size_t>(box);
        ix.start.assign(bins + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++ix.start[key[i] + 1];
        for (std::size_t b = 0; b < bins; ++b) ix.start[b + 1] += ix.start[b];
        std::vector<std::int32_t> next(ix.start.begin(), ix.start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) order[next[key[i]]++] = static_cast<std::int32_t>(i);
        return order;
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return key[a] < key[b]; });
    ix.keys.clear();
    ix.start.clear();
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t k = key[order[j]];
        if (ix.keys.empty() || ix.keys.back() != k) {
            ix.keys.push_back(k);
            ix.start.push_back(static_cast<std::int32_t>(j));
        }
    }
    ix.start.push_back(static_cast<std::int32_t>(n));
    return order;
}

// The sorted positions [begin, end) of each (z, y) row of bins around p, in
// scan order; consecutive x bins are adjacent, so each row is one run. Rows
// with nothing in them are left out.
inline int near_runs(const BinIndex& ix, const double* p, std::int32_t (&runs)[18]) {
    std::int32_t lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
        const std::int32_t i = bin_coord(ix.g, d, p[d]);
        lo[d] = std::max({0, i - 1, ix.box_lo[d]});
        hi[d] = std::min({i + 1, ix.g.bin_count[d] - 1, ix.box_hi[d]});
        if (lo[d] > hi[d]) return 0;
    }
    const std::int32_t* start = ix.start.data();
    int n = 0;
    for (std::int32_t iz = lo[2]; iz <= hi[2]; ++iz)
        for (std::int32_t iy = lo[1]; iy <= hi[1]; ++iy) {
            const std::int64_t k0 = ix.key(lo[0], iy, iz), k1 = ix.key(hi[0], iy, iz);
            std::int32_t b, e;
            if (ix.dense) {
                b = start[k0];
                e = start[k1 + 1];
            } else {
                const auto first = std::lower_bound(ix.keys.begin(), ix.keys.end(), k0);
                const auto last = std::upper_bound(first, ix.keys.end(), k1);
                b = start[first - ix.keys.begin()];
                e = start[last - ix.keys.begin()];
            }
            if (b == e) continue;
            runs[n++] = b;
            runs[n++] = e;
        }
    return n;
}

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

// Images of one structure in structure-of-arrays form: in image-list order
// while they are generated, in bin order once indexed.
struct PeriodicImages {
    std::vector<double> x, y, z;
    std::vector<std::int32_t> atom;
    std::vector<std::int32_t> shift;  // 3 per image
    std::vector<std::int64_t> key;    // bin key, while in image-list order

    std::size_t size() const { return x.size(); }
    __attribute__((noinline)) void grow() { reserve(std::max<std::size_t>(1024, 2 * x.size())); }
    void reserve(std::size_t n) {
        check_fits_memory(static_cast<double>(n) * 48.0);
        x.reserve(n);
        y.reserve(n);
        z.reserve(n);
        atom.reserve(n);
        shift.reserve(3 * n);
        key.reserve(n);
    }
    void push(std::int32_t k, std::int32_t l, std::int32_t m, std::int32_t n, double px, double py,
              double pz, std::int64_t b) {
        if (x.size() == x.capacity()) grow();
        x.push_back(px);
        y.push_back(py);
        z.push_back(pz);
        atom.push_back(k);
        shift.push_back(l);
        shift.push_back(m);
        shift.push_back(n);
        key.push_back(b);
    }
};

// Reorders the images into bin order so that the scan walks memory linearly.
PeriodicImages sorted_images(PeriodicImages&& im, const std::vector<std::int32_t>& order) {
    const std::size_t n = im.size();
    PeriodicImages s;
    s.x.resize(n);
    s.y.resize(n);
    s.z.resize(n);
    s.atom.resize(n);
    s.shift.resize(3 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = static_cast<std::size_t>(order[j]);
        s.x[j] = im.x[i];
        s.y[j] = im.y[i];
        s.z[j] = im.z[i];
        s.atom[j] = im.atom[i];
        s.shift[3 * j] = im.shift[3 * i];
        s.shift[3 * j + 1] = im.shift[3 * i + 1];
        s.shift[3 * j + 2] = im.shift[3 * i + 2];
    }
    im = PeriodicImages();
    return s;
}

// Images per axis that can reach the cutoff from atoms inside the cell: one
// cell of slack beyond the cutoff.
double in_cell_range(const CellFrame& f, double cutoff, int j) {
    const double col = std::sqrt((f.inv[0][j] * f.inv[0][j] + f.inv[1][j] * f.inv[1][j]) +
                                 f.inv[2][j] * f.inv[2][j]);
    return std::floor(cutoff * col + 1.0);
}

// The same for these atoms: a structure whose atoms span more than one cell on
// an axis (an unwrapped trajectory) needs that span too, or pairs would be lost.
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

// What one structure's lattice search works on.
struct Lattice {
    const CellFrame* f;
    const double* r;  // the structure's positions
    std::int32_t first;
    std::int32_t count;
    std::int32_t range[3];
    double cutoff;
};

// For an image list that is already built: the grid its images define, and
// only the images in bins some centre looks at, in list order, with their keys.
void index_listed_images(const Lattice& L, PeriodicImages& im, BinIndex& index) {
    Extent all;
    for (std::size_t i = 0; i < im.size(); ++i) {
        all.add(0, im.x[i]);
        all.add(1, im.y[i]);
        all.add(2, im.z[i]);
    }
    const GridFrame g = grid_frame(all, L.cutoff);
    std::int32_t lo[3], hi[3];
    point_box(g, L.r, L.count, lo, hi);
    set_box(index, g, lo, hi);
    std::size_t w = 0;
    for (std::size_t i = 0; i < im.size(); ++i) {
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
void lattice_images(const Lattice& L, PeriodicImages& im, BinIndex& index) {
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
        index_listed_images(L, im, index);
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

// Answers the keep test of the pruned list (does any atom lie strictly within
// the cutoff of this point?) from an index over the atoms. Atoms that are not
// finite keep nothing, so they stay out of it.
struct NearAtoms {
    BinIndex index;
    std::vector<double> sorted;  // 3 per atom, in bin order
    double reject_lo[3], reject_hi[3];
    bool quick = false;
    double cut2;

    NearAtoms(const double* r, std::int32_t count, double cutoff) : cut2(cutoff * cutoff) {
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
        const std::vector<std::int32_t> order = index_points(index, key);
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

// The pruned list: every atom at shift zero, then each other image whose
// position, formed through fractional coordinates, lies strictly within the
// cutoff of some atom.
void pruned_images(const Lattice& L, const std::vector<double>& frac, PeriodicImages& im, BinIndex& index) {
    const double* r = L.r;
    const std::int64_t unset = 0;
    for (std::int32_t k = 0; k < L.count; ++k) {
        const double* p = r + 3 * static_cast<std::int64_t>(k);
        im.push(L.first + k, 0, 0, 0, p[0], p[1], p[2], unset);
    }
    const NearAtoms atoms(r, L.count, L.cutoff);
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
            }

    index_listed_images(L, im, index);
}

struct PairScan {
    const double* x;
    const double* y;
    const double* z;
    const std::int32_t* atom;
    const std::int32_t* shift;
    const BinIndex* index;
    double cut2;
};

// The sorted positions of the pairs of centre r, in scan order, written to
// `found` (grown as needed); returns how many. Every image is written and the
// count advanced only for pairs, so the test costs no branch.
inline std::int64_t find_pairs(const PairScan& sc, const double* r, std::vector<std::int32_t>& found) {
    if (!finite3(r)) return 0;
    std::int32_t runs[18];
    const int n = near_runs(*sc.index, r, runs);
    std::size_t bound = 0;
    for (int q = 0; q < n; q += 2) bound += static_cast<std::size_t>(runs[q + 1] - runs[q]);
    if (found.size() < bound) found.resize(std::max(bound, 2 * found.size()));
    std::int32_t* out = found.data();
    const double rx = r[0], ry = r[1], rz = r[2], cut2 = sc.cut2;
    std::size_t m = 0;
    for (int q = 0; q < n; q += 2)
        for (std::int32_t j = runs[q]; j < runs[q + 1]; ++j) {
            const double dx = sc.x[j] - rx, dy = sc.y[j] - ry, dz = sc.z[j] - rz;
            out[m] = j;
            m += (dz * dz + (dx * dx + dy * dy)) <= cut2;
        }
    return static_cast<std::int64_t>(m);
}

// Appends pair j of centre r. The caller has reserved room for it, so the
// vectors never reallocate here and nothing is zero-filled first.
template <bool Shifts>
inline void append_pair(const PairScan& sc, const double* r, std::int32_t j, NeighborList& out) {
    const double dx = sc.x[j] - r[0], dy = sc.y[j] - r[1], dz = sc.z[j] - r[2];
    out.neighbors.push_back(sc.atom[j]);
    if (Shifts) {
        out.shifts.push_back(sc.shift[3 * j]);
        out.shifts.push_back(sc.shift[3 * j + 1]);
        out.shifts.push_back(sc.shift[3 * j + 2]);
    }
    out.displacements.push_back(dx);
    out.displacements.push_back(dy);
    out.displacements.push_back(dz);
    out.squared_distances.push_back(dz * dz + (dx * dx + dy * dy));
}

void reserve_pairs(NeighborList& result, std::int64_t pairs, bool with_shifts) {
    check_fits_memory(static_cast<double>(pairs) * (with_shifts ? 48.0 : 36.0));
    result.neighbors.reserve(static_cast<std::size_t>(pairs));
    if (with_shifts) result.shifts.reserve(static_cast<std::size_t>(checked_mul(3, pairs)));
    result.displacements.reserve(static_cast<std::size_t>(checked_mul(3, pairs)));
    result.squared_distances.reserve(static_cast<std::size_t>(pairs));
}

// Once a centre has been skipped the list is incomplete and the search will
// throw; the rows are still left monotonic for whoever holds the list.
void close_rows(std::vector<std::int64_t>& rows, std::int64_t from, std::int64_t used) {
    for (std::size_t k = static_cast<std::size_t>(from); k < rows.size(); ++k) rows[k] = used;
}

// One pass. The vectors grow geometrically, never once per pair.
template <bool Shifts>
void single_pass(NeighborList& result, const PairScan& sc, const double* r, std::int64_t count,
                 CancelLatch& latch) {
    std::vector<std::int64_t>& rows = result.row_offsets;
    std::vector<std::int32_t> found;
    std::int64_t used = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        if (latch.poll()) {
            close_rows(rows, k, used);
            break;
        }
        rows[k] = used;
        const std::int64_t m = find_pairs(sc, r + 3 * k, found);
        if (used + m > static_cast<std::int64_t>(result.neighbors.capacity()))
            reserve_pairs(result, std::max(used + m, checked_mul(2, used)), Shifts);
        for (std::int64_t p = 0; p < m; ++p) append_pair<Shifts>(sc, r + 3 * k, found[p], result);
        used += m;
        rows[k + 1] = used;
    }
}

// The counting scan remembers which images were pairs, so the filling scan
// writes exactly those slots without testing every image again.
template <bool Shifts>
void count_then_fill(NeighborList& result, const PairScan& sc, const double* r, std::int64_t count,
                     CancelLatch& latch) {
    std::vector<std::int64_t>& rows = result.row_offsets;
    std::vector<std::int32_t> hits, found;
    for (std::int64_t k = 0; k < count; ++k) {
        if (latch.poll()) break;
        const std::int64_t m = find_pairs(sc, r + 3 * k, found);
        // The pairs found so far must fit, with the list they will fill.
        if (hits.size() + m > hits.capacity())
            check_fits_memory(static_cast<double>(hits.size() + m) * (4.0 + (Shifts ? 48.0 : 36.0)));
        hits.insert(hits.end(), found.begin(), found.begin() + m);
        rows[k + 1] = m;
    }
    if (latch.seen()) {
        close_rows(rows, 0, 0);
        throw CancelledError();
    }
    for (std::int64_t k = 0; k < count; ++k) rows[k + 1] = checked_add(rows[k], rows[k + 1]);
    reserve_pairs(result, rows[count], Shifts);
    for (std::int64_t k = 0; k < count; ++k) {
        if (latch.poll()) break;
        for (std::int64_t p = rows[k]; p < rows[k + 1]; ++p)
            append_pair<Shifts>(sc, r + 3 * k, hits[static_cast<std::size_t>(p)], result);
    }
}

// The search over images of every shift in range, in the order of the image
// list; `result.row_offsets` is sized by the caller.
void lattice_search(NeighborList& result, const Lattice& L, const std::vector<double>& frac,
                    const NeighborSearchParameters& search, CancelLatch& latch) {
    check_image_count(L.range, L.count);
    PeriodicImages images;
    BinIndex index;
    if (search.prune_images)
        pruned_images(L, frac, images, index);
    else
        lattice_images(L, images, index);
    const std::vector<std::int32_t> order = index_points(index, images.key);
    const PeriodicImages sorted = sorted_images(std::move(images), order);

    const PairScan scan{sorted.x.data(),     sorted.y.data(), sorted.z.data(),    sorted.atom.data(),
                        sorted.shift.data(), &index,          L.cutoff * L.cutoff};
    const bool shifts = search.with_shifts;
    if (search.fill == PairFill::single_pass) {
        if (shifts)
            single_pass<true>(result, scan, L.r, L.count, latch);
        else
            single_pass<false>(result, scan, L.r, L.count, latch);
    } else {
        if (shifts)
            count_then_fill<true>(result, scan, L.r, L.count, latch);
        else
            count_then_fill<false>(result, scan, L.r, L.count, latch);
    }
    latch.throw_if_seen();
}

inline std::int32_t shift_sum(std::int32_t s, std::int64_t ok, std::int64_t oj) {
    const std::int64_t v = static_cast<std::int64_t>(s) + ok - oj;
    if (v < INT32_MIN || v > INT32_MAX) too_large();
    return static_cast<std::int32_t>(v);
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
    std::vector<std::int64_t> cell_of(static_cast<std::size_t>(3 * n), 0);
    std::vector<double> wrapped(static_cast<std::size_t>(3 * n));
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

    std::vector<double> wrapped_frac(static_cast<std::size_t>(3 * n));
    for (std::int64_t k = 0; k < n; ++k) fractional(f, wrapped.data() + 3 * k, wrapped_frac.data() + 3 * k);
    Lattice W = L;
    W.r = wrapped.data();
    W.cutoff = wide;
    for (int j = 0; j < 3; ++j) {
        const double range = atom_range(f, wrapped_frac, n, wide, j);
        if (!(range < kIndexLimit / 2)) too_large();
        W.range[j] = static_cast<std::int32_t>(range);
    }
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
    for (std::int64_t k = 0; k < n; ++k)
        for (std::int64_t p = cand.row_offsets[k]; p < cand.row_offsets[k + 1]; ++p) {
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

void check_cutoff(double cutoff) {
    if (!(cutoff > 0.0 && cutoff < kInf)) fail("neighbor cutoff must be finite and positive");
}

}  // namespace

void search_structure_neighbors(NeighborList& result, const StructureBatch& batch, std::int64_t s,
                                const ControlPtr& control, const NeighborSearchParameters& search) {
    const double cutoff = search.cutoff;
    check_cutoff(cutoff);
    const std::int64_t begin = batch.offsets[s];
    const std::int64_t end = batch.offsets[s + 1];
    const std::int64_t count = end - begin;
    result.row_offsets.assign(static_cast<std::size_t>(checked_add(count, 1)), 0);
    result.neighbors.clear();
    result.shifts.clear();
    result.displacements.clear();
    result.squared_distances.clear();

    const CellFrame frame = cell_frame(batch.cells + 9 * s);
    if (count == 0) return;
    if (end - 1 > INT32_MAX) throw std::overflow_error("atom index does not fit 32 bits");

    Lattice L;
    L.f = &frame;
    L.r = batch.positions + 3 * begin;
    L.first = static_cast<std::int32_t>(begin);
    L.count = checked_int32(count);
    L.cutoff = cutoff;
    std::vector<double> frac(static_cast<std::size_t>(3 * count));
    for (std::int64_t k = 0; k < count; ++k) fractional(frame, L.r + 3 * k, frac.data() + 3 * k);

    // Atoms spread over up to two cells on every axis (a frame where a few
    // atoms have just crossed the boundary) are searched over the complete
    // image list, as when they all lie inside; only atoms further out, whose
    // list would grow with the cube of their spread, take the wrapped search.
    bool spread = false;
    for (int j = 0; j < 3; ++j) {
        const double range = atom_range(frame, frac, count, cutoff, j);
        if (range > in_cell_range(frame, cutoff, j) + 1.0) spread = true;
        if (!spread && !(range < kIndexLimit / 2)) too_large();
        L.range[j] = spread ? 0 : static_cast<std::int32_t>(range);
    }
    CancelLatch latch(control);
    if (spread)
        unwrapped_search(result, L, frac, search, latch);
    else
        lattice_search(result, L, frac, search, latch);
}

void build_batch_neighbor_list(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                               const NeighborSearchParameters& search) {
    const bool with_shifts = search.with_shifts;
    check_cutoff(search.cutoff);
    out.cutoff = search.cutoff;
    out.row_offsets.assign(static_cast<std::size_t>(checked_add(batch.n_atoms, 1)), 0);
    out.neighbors.clear();
    out.shifts.clear();
    out.displacements.clear();
    out.squared_distances.clear();
    if (batch.n_structures <= 0) return;

    if (batch.n_structures == 1) {
        NeighborList one;
        search_structure_neighbors(one, batch, 0, control, search);
        out.row_offsets = std::move(one.row_offsets);
        out.neighbors = std::move(one.neighbors);
        if (with_shifts) out.shifts = std::move(one.shifts);
        out.displacements = std::move(one.displacements);
        out.squared_distances = std::move(one.squared_distances);
        return;
    }

    // Every structure after a cancellation is skipped; the call then fails.
    CancelLatch latch(control);
    std::vector<NeighborList> lists(static_cast<std::size_t>(batch.n_structures));
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (latch.poll()) break;
        search_structure_neighbors(lists[s], batch, s, control, search);
    }
    latch.throw_if_seen();

    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::vector<std::int64_t>& local = lists[s].row_offsets;
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const std::int64_t k = i - batch.offsets[s];
            out.row_offsets[i + 1] = checked_add(out.row_offsets[i], local[k + 1] - local[k]);
        }
    }
    const std::int64_t total = out.row_offsets[batch.n_atoms];
    out.neighbors.reserve(static_cast<std::size_t>(total));
    if (with_shifts) out.shifts.reserve(static_cast<std::size_t>(checked_mul(3, total)));
    out.displacements.reserve(static_cast<std::size_t>(checked_mul(3, total)));
    out.squared_distances.reserve(static_cast<std::size_t>(total));
    for (NeighborList& one : lists) {
        out.neighbors.insert(out.neighbors.end(), one.neighbors.begin(), one.neighbors.end());
        if (with_shifts) out.shifts.insert(out.shifts.end(), one.shifts.begin(), one.shifts.end());
        out.displacements.insert(out.displacements.end(), one.displacements.begin(),
                                 one.displacements.end());
        out.squared_distances.insert(out.squared_distances.end(), one.squared_distances.begin(),
                                     one.squared_distances.end());
        one = NeighborList();
    }
}

}  // namespace nimbrel
