#include "core/neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/cell_frame.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"

namespace nimbrel {

namespace {

constexpr const char* kTooLarge = "neighbor search is too large for this cell and cutoff";

// Image positions are 32-bit indices into the image list and the bin table.
constexpr double kIndexLimit = 2147483648.0;  // 2^31

inline void fractional(const CellFrame& f, const double* r, double* out) {
    for (int j = 0; j < 3; ++j) out[j] = (r[0] * f.inv[0][j] + r[1] * f.inv[1][j]) + r[2] * f.inv[2][j];
}

// Images of one structure in structure-of-arrays form. Before binning they
// are in image-list order; after binning, in bin order.
struct PeriodicImages {
    std::vector<double> x, y, z;
    std::vector<std::int32_t> atom;
    std::vector<std::int32_t> shift;  // 3 per image

    std::size_t size() const { return x.size(); }
    void reserve(std::size_t n) {
        x.reserve(n);
        y.reserve(n);
        z.reserve(n);
        atom.reserve(n);
        shift.reserve(3 * n);
    }
    void push(std::int32_t k, std::int32_t l, std::int32_t m, std::int32_t n, double px, double py,
              double pz) {
        x.push_back(px);
        y.push_back(py);
        z.push_back(pz);
        atom.push_back(k);
        shift.push_back(l);
        shift.push_back(m);
        shift.push_back(n);
    }
};

struct BinGrid {
    double lower[3] = {0, 0, 0};
    double upper[3] = {0, 0, 0};
    double bin_size[3] = {1, 1, 1};
    std::int32_t bin_count[3] = {1, 1, 1};
    std::vector<std::int32_t> bin_start;
    std::vector<std::int32_t> image_order;
};

// Clamping happens before the conversion, so NaN and infinite coordinates
// land in an edge bin instead of indexing outside the grid.
inline std::int32_t bin_coord(double p, double lower, double size, std::int32_t count) {
    const double t = (p - lower) / size;
    if (!(t >= 0.0)) return 0;
    if (t >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::int32_t>(t);
}

inline std::int64_t bin_index(const BinGrid& g, std::int32_t ix, std::int32_t iy, std::int32_t iz) {
    return ix + static_cast<std::int64_t>(g.bin_count[0]) *
                    (iy + static_cast<std::int64_t>(g.bin_count[1]) * iz);
}

// Stable counting sort of the points into bins at least one cutoff wide.
void build_grid(BinGrid& g, const double* const (&coords)[3], std::size_t n, double cutoff) {
    for (int d = 0; d < 3; ++d) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        const double* v = coords[d];
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(v[i])) continue;
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
        if (!(lo <= hi)) lo = hi = 0.0;
        g.lower[d] = lo - 1e-10;
        g.upper[d] = hi + 1e-10;
        const double extent = g.upper[d] - g.lower[d];
        const double count = std::max(1.0, std::trunc(extent / cutoff));
        if (!(count < kIndexLimit)) fail(kTooLarge);
        g.bin_count[d] = static_cast<std::int32_t>(count);
        g.bin_size[d] = std::max(extent / count, cutoff);
    }
    const double total = static_cast<double>(g.bin_count[0]) * g.bin_count[1] * g.bin_count[2];
    if (!(total + 1.0 < kIndexLimit)) fail(kTooLarge);
    const std::size_t bins = static_cast<std::size_t>(total);

    std::vector<std::int64_t> which(n);
    g.bin_start.assign(bins + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t b = bin_index(
            g, bin_coord(coords[0][i], g.lower[0], g.bin_size[0], g.bin_count[0]),
            bin_coord(coords[1][i], g.lower[1], g.bin_size[1], g.bin_count[1]),
            bin_coord(coords[2][i], g.lower[2], g.bin_size[2], g.bin_count[2]));
        which[i] = b;
        ++g.bin_start[b + 1];
    }
    for (std::size_t b = 0; b < bins; ++b) g.bin_start[b + 1] += g.bin_start[b];
    g.image_order.resize(n);
    std::vector<std::int32_t> next(g.bin_start.begin(), g.bin_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) g.image_order[next[which[i]]++] = static_cast<std::int32_t>(i);
}

// The sorted positions [begin, end) of each (z, y) row of bins around p, in
// scan order; consecutive x bins are adjacent, so each row is one run.
inline int near_runs(const BinGrid& g, const double* p, std::int32_t (&runs)[18]) {
    std::int32_t lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
        const std::int32_t i = bin_coord(p[d], g.lower[d], g.bin_size[d], g.bin_count[d]);
        lo[d] = std::max(0, i - 1);
        hi[d] = std::min(i + 1, g.bin_count[d] - 1);
    }
    const std::int32_t* start = g.bin_start.data();
    int n = 0;
    for (std::int32_t iz = lo[2]; iz <= hi[2]; ++iz)
        for (std::int32_t iy = lo[1]; iy <= hi[1]; ++iy) {
            runs[n++] = start[bin_index(g, lo[0], iy, iz)];
            runs[n++] = start[bin_index(g, hi[0], iy, iz) + 1];
        }
    return n;
}

// Calls visit(j) for every sorted position j of the bins around p, in scan order.
template <class Visit>
inline void for_each_near(const BinGrid& g, const double* p, Visit&& visit) {
    std::int32_t runs[18];
    const int n = near_runs(g, p, runs);
    for (int r = 0; r < n; r += 2)
        for (std::int32_t j = runs[r]; j < runs[r + 1]; ++j) visit(j);
}

// Images per axis that can reach the cutoff. Beyond the usual one cell of
// slack, a structure whose atoms span more than one cell on an axis (an
// unwrapped trajectory) needs that span too, or pairs would be lost.
void image_ranges(const CellFrame& f, const std::vector<double>& frac, std::int64_t n_atoms, double cutoff,
                  std::int32_t (&range)[3]) {
    for (int j = 0; j < 3; ++j) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (std::int64_t k = 0; k < n_atoms; ++k) {
            const double v = frac[3 * k + j];
            if (!std::isfinite(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const double span = lo <= hi ? hi - lo : 0.0;
        const double col = std::sqrt((f.inv[0][j] * f.inv[0][j] + f.inv[1][j] * f.inv[1][j]) +
                                     f.inv[2][j] * f.inv[2][j]);
        const double n = std::floor(cutoff * col + std::max(1.0, span));
        if (!(n < kIndexLimit / 2)) fail(kTooLarge);
        range[j] = static_cast<std::int32_t>(n);
    }
}

void generate_images(PeriodicImages& im, const CellFrame& f, const double* r,
                     const std::vector<double>& frac, std::int32_t first, std::int32_t count,
                     const std::int32_t (&range)[3], bool prune, double cutoff) {
    const double cells = static_cast<double>(2 * static_cast<std::int64_t>(range[0]) + 1) *
                         static_cast<double>(2 * static_cast<std::int64_t>(range[1]) + 1) *
                         static_cast<double>(2 * static_cast<std::int64_t>(range[2]) + 1);
    if (!(cells * count < kIndexLimit)) fail(kTooLarge);
    const std::size_t candidates = static_cast<std::size_t>(cells) * count;

    if (!prune) {
        im.reserve(candidates);
        for (std::int32_t l = -range[0]; l <= range[0]; ++l)
            for (std::int32_t m = -range[1]; m <= range[1]; ++m)
                for (std::int32_t n = -range[2]; n <= range[2]; ++n) {
                    const double dl = l, dm = m, dn = n;
                    const double t0 = dn * f.a[2][0] + (dl * f.a[0][0] + dm * f.a[1][0]);
                    const double t1 = dn * f.a[2][1] + (dl * f.a[0][1] + dm * f.a[1][1]);
                    const double t2 = dn * f.a[2][2] + (dl * f.a[0][2] + dm * f.a[1][2]);
                    for (std::int32_t k = 0; k < count; ++k) {
                        const double* p = r + 3 * static_cast<std::int64_t>(k);
                        im.push(first + k, l, m, n, p[0] + t0, p[1] + t1, p[2] + t2);
                    }
                }
        return;
    }

    for (std::int32_t k = 0; k < count; ++k) {
        const double* p = r + 3 * static_cast<std::int64_t>(k);
        im.push(first + k, 0, 0, 0, p[0], p[1], p[2]);
    }
    // The keep test asks whether any atom lies strictly within the cutoff;
    // a grid over the atoms answers it without looking at every atom.
    BinGrid atoms;
    const double* const atom_coords[3] = {im.x.data(), im.y.data(), im.z.data()};
    build_grid(atoms, atom_coords, static_cast<std::size_t>(count), cutoff);
    std::vector<double> ax(static_cast<std::size_t>(count)), ay(ax.size()), az(ax.size());
    for (std::size_t j = 0; j < ax.size(); ++j) {
        const std::int32_t i = atoms.image_order[j];
        ax[j] = im.x[i];
        ay[j] = im.y[i];
        az[j] = im.z[i];
    }
    const double cut2 = cutoff * cutoff;
    for (std::int32_t l = -range[0]; l <= range[0]; ++l)
        for (std::int32_t m = -range[1]; m <= range[1]; ++m)
            for (std::int32_t n = -range[2]; n <= range[2]; ++n) {
                if (l == 0 && m == 0 && n == 0) continue;
                for (std::int32_t k = 0; k < count; ++k) {
                    const double* fk = frac.data() + 3 * static_cast<std::int64_t>(k);
                    const double fa = fk[0] - l, fb = fk[1] - m, fc = fk[2] - n;
                    double p[3];
                    for (int j = 0; j < 3; ++j) p[j] = (fa * f.a[0][j] + fb * f.a[1][j]) + fc * f.a[2][j];
                    bool keep = false;
                    for_each_near(atoms, p, [&](std::int32_t j) {
                        const double dx = p[0] - ax[j], dy = p[1] - ay[j], dz = p[2] - az[j];
                        if (dz * dz + (dx * dx + dy * dy) < cut2) keep = true;
                    });
                    if (keep) im.push(first + k, -l, -m, -n, p[0], p[1], p[2]);
                }
            }
}

// Reorders the images into bin order so that the scan walks memory linearly.
PeriodicImages sorted_images(PeriodicImages&& im, const BinGrid& g) {
    const std::size_t n = im.size();
    PeriodicImages s;
    s.x.resize(n);
    s.y.resize(n);
    s.z.resize(n);
    s.atom.resize(n);
    s.shift.resize(3 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = static_cast<std::size_t>(g.image_order[j]);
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

struct PairScan {
    const double* x;
    const double* y;
    const double* z;
    const std::int32_t* atom;
    const std::int32_t* shift;
    const BinGrid* grid;
    double cut2;
};

inline std::int64_t count_pairs(const PairScan& sc, const double* r) {
    std::int32_t runs[18];
    const int n = near_runs(*sc.grid, r, runs);
    const double rx = r[0], ry = r[1], rz = r[2], cut2 = sc.cut2;
    std::int64_t pairs = 0;
    for (int q = 0; q < n; q += 2)
        for (std::int32_t j = runs[q]; j < runs[q + 1]; ++j) {
            const double dx = sc.x[j] - rx, dy = sc.y[j] - ry, dz = sc.z[j] - rz;
            pairs += (dz * dz + (dx * dx + dy * dy)) <= cut2;
        }
    return pairs;
}

// Writes the pairs of centre r from pair p on; the caller has made room.
template <bool Shifts>
inline std::int64_t write_pairs(const PairScan& sc, const double* r, const std::int32_t (&runs)[18], int n,
                                std::int64_t p, std::int32_t* nb, std::int32_t* sh, double* dv,
                                double* d2v) {
    const double rx = r[0], ry = r[1], rz = r[2], cut2 = sc.cut2;
    for (int q = 0; q < n; q += 2)
        for (std::int32_t j = runs[q]; j < runs[q + 1]; ++j) {
            const double dx = sc.x[j] - rx, dy = sc.y[j] - ry, dz = sc.z[j] - rz;
            const double d2 = dz * dz + (dx * dx + dy * dy);
            if (!(d2 <= cut2)) continue;
            nb[p] = sc.atom[j];
            if (Shifts) {
                sh[3 * p] = sc.shift[3 * j];
                sh[3 * p + 1] = sc.shift[3 * j + 1];
                sh[3 * p + 2] = sc.shift[3 * j + 2];
            }
            dv[3 * p] = dx;
            dv[3 * p + 1] = dy;
            dv[3 * p + 2] = dz;
            d2v[p] = d2;
            ++p;
        }
    return p;
}

void size_pairs(NeighborList& result, std::int64_t pairs, bool with_shifts) {
    result.neighbors.resize(static_cast<std::size_t>(pairs));
    result.shifts.resize(with_shifts ? static_cast<std::size_t>(checked_mul(3, pairs)) : 0);
    result.displacements.resize(static_cast<std::size_t>(checked_mul(3, pairs)));
    result.squared_distances.resize(static_cast<std::size_t>(pairs));
}

// One pass. Room for every image a centre examines is made before its scan,
// so the vectors grow geometrically and never once per pair.
template <bool Shifts>
void single_pass(NeighborList& result, const PairScan& sc, const double* r, std::int64_t count,
                 const ControlPtr& control) {
    std::vector<std::int64_t>& rows = result.row_offsets;
    std::int64_t used = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        if (is_cancelled(control)) continue;
        rows[k] = used;
        std::int32_t runs[18];
        const int n = near_runs(*sc.grid, r + 3 * k, runs);
        std::int64_t bound = used;
        for (int q = 0; q < n; q += 2) bound += runs[q + 1] - runs[q];
        if (bound > static_cast<std::int64_t>(result.neighbors.size()))
            size_pairs(result, std::max(bound, checked_mul(2, used)), Shifts);
        used = write_pairs<Shifts>(sc, r + 3 * k, runs, n, used, result.neighbors.data(),
                                   result.shifts.data(), result.displacements.data(),
                                   result.squared_distances.data());
        rows[k + 1] = used;
    }
    size_pairs(result, used, Shifts);
}

template <bool Shifts>
void count_then_fill(NeighborList& result, const PairScan& sc, const double* r, std::int64_t count,
                     const ControlPtr& control) {
    std::vector<std::int64_t>& rows = result.row_offsets;
    for (std::int64_t k = 0; k < count; ++k)
        if (!is_cancelled(control)) rows[k + 1] = count_pairs(sc, r + 3 * k);
    if (is_cancelled(control)) throw CancelledError();
    for (std::int64_t k = 0; k < count; ++k) rows[k + 1] = checked_add(rows[k], rows[k + 1]);
    size_pairs(result, rows[count], Shifts);
    for (std::int64_t k = 0; k < count; ++k) {
        if (is_cancelled(control)) continue;
        std::int32_t runs[18];
        const int n = near_runs(*sc.grid, r + 3 * k, runs);
        write_pairs<Shifts>(sc, r + 3 * k, runs, n, rows[k], result.neighbors.data(), result.shifts.data(),
                            result.displacements.data(), result.squared_distances.data());
    }
}

void check_cutoff(double cutoff) {
    if (!(cutoff > 0.0 && cutoff < std::numeric_limits<double>::infinity()))
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
}

}  // namespace

void search_structure_neighbors(NeighborList& result, const StructureBatch& batch, std::int64_t s,
                                const ControlPtr& control, const NeighborSearchParameters& search) {
    const double cutoff = search.cutoff;
    const bool with_shifts = search.with_shifts;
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
    const std::int32_t first = static_cast<std::int32_t>(begin);
    const std::int32_t n_local = checked_int32(count);
    const double* r = batch.positions + 3 * begin;

    std::vector<double> frac(static_cast<std::size_t>(3 * count));
    for (std::int64_t k = 0; k < count; ++k) fractional(frame, r + 3 * k, frac.data() + 3 * k);
    std::int32_t range[3];
    image_ranges(frame, frac, count, cutoff, range);

    PeriodicImages images;
    generate_images(images, frame, r, frac, first, n_local, range, search.prune_images, cutoff);
    frac = std::vector<double>();

    BinGrid grid;
    const double* const coords[3] = {images.x.data(), images.y.data(), images.z.data()};
    build_grid(grid, coords, images.size(), cutoff);
    const PeriodicImages sorted = sorted_images(std::move(images), grid);
    grid.image_order = std::vector<std::int32_t>();

    const PairScan scan{sorted.x.data(),     sorted.y.data(), sorted.z.data(), sorted.atom.data(),
                        sorted.shift.data(), &grid,           cutoff * cutoff};
    if (search.fill == PairFill::single_pass) {
        if (with_shifts)
            single_pass<true>(result, scan, r, count, control);
        else
            single_pass<false>(result, scan, r, count, control);
    } else {
        if (with_shifts)
            count_then_fill<true>(result, scan, r, count, control);
        else
            count_then_fill<false>(result, scan, r, count, control);
    }
    if (is_cancelled(control)) throw CancelledError();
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

    std::vector<NeighborList> lists(static_cast<std::size_t>(batch.n_structures));
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (is_cancelled(control)) continue;
        search_structure_neighbors(lists[s], batch, s, control, search);
    }
    if (is_cancelled(control)) throw CancelledError();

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
