#pragma once
// The stages of the periodic neighbour search, shared by its files: the
// image list of one structure, the bins over it, the scans that turn it into
// pairs and the wrapped search for atoms far outside their cell. Nothing here
// is part of the search's interface (core/neighbor_list.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/cell_frame.hpp"
#include "core/compute_control.hpp"
#include "core/memory.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel::neighbor_detail {

// Image positions are 32-bit indices into the image list and the bin table.
constexpr double kIndexLimit = 2147483648.0;  // 2^31
constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void too_large();

// A cutoff far beyond the cell gives one structure millions of images and one
// centre millions of candidates, so the stages that walk them read the latch
// once per this many steps as well as between centres: a cancel then takes
// hold within milliseconds, and the read costs nothing beside the steps.
constexpr std::int64_t kStepsPerPoll = std::int64_t(1) << 14;

// Counts steps of work and reads the latch once enough of them have passed;
// a cancellation it has seen ends the search.
class StepPoll {
public:
    explicit StepPoll(CancelLatch& latch) : latch_(latch) {}
    void step(std::int64_t n = 1) {
        left_ -= n;
        if (left_ > 0) return;
        left_ = kStepsPerPoll;
        if (latch_.poll()) throw CancelledError();
    }

private:
    CancelLatch& latch_;
    std::int64_t left_ = kStepsPerPoll;
};

// fn(begin, end) over [0, n) in blocks, the steps of each counted after it:
// the loops inside stay as tight as without the reads.
template <class Fn>
void in_blocks(std::size_t n, StepPoll& poll, Fn&& fn) {
    constexpr std::size_t block = static_cast<std::size_t>(kStepsPerPoll);
    for (std::size_t b = 0; b < n; b += block) {
        const std::size_t e = std::min(n, b + block);
        fn(b, e);
        poll.step(static_cast<std::int64_t>(e - b));
    }
}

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

GridFrame grid_frame(const Extent& e, double cutoff);
// The box: one bin around the bins of the given points, inside the grid.
void set_box(BinIndex& ix, const GridFrame& g, const std::int32_t (&lo)[3], const std::int32_t (&hi)[3]);
// The bin box of the points with finite coordinates; lo > hi when there is none.
void point_box(const GridFrame& g, const double* p, std::int64_t n, std::int32_t (&lo)[3],
               std::int32_t (&hi)[3]);
// Sorts points (given by their keys, all inside the box, in list order) into
// bin order; returns the point index of each sorted position.
std::vector<std::int32_t> index_points(BinIndex& ix, const std::vector<std::int64_t>& key, StepPoll& poll);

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
PeriodicImages sorted_images(PeriodicImages&& im, const std::vector<std::int32_t>& order, StepPoll& poll);

// Images per axis that can reach the cutoff from atoms inside the cell: one
// cell of slack beyond the cutoff.
double in_cell_range(const CellFrame& f, double cutoff, int j);
// The same for these atoms: a structure whose atoms span more than one cell on
// an axis (an unwrapped trajectory) needs that span too, or pairs would be lost.
double atom_range(const CellFrame& f, const std::vector<double>& frac, std::int64_t n_atoms, double cutoff,
                  int j);
void check_image_count(const std::int32_t (&range)[3], std::int64_t count);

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
void index_listed_images(const Lattice& L, PeriodicImages& im, BinIndex& index, StepPoll& poll);
// Every image of the list, generated on the fly, keeping only images in bins
// some centre looks at.
void lattice_images(const Lattice& L, PeriodicImages& im, BinIndex& index, StepPoll& poll);
// The pruned list: every atom at shift zero, then each other image whose
// position, formed through fractional coordinates, lies strictly within the
// cutoff of some atom.
void pruned_images(const Lattice& L, const std::vector<double>& frac, PeriodicImages& im, BinIndex& index,
                   StepPoll& poll);

// The search over images of every shift in range, in the order of the image
// list; `result.row_offsets` is sized by the caller.
void lattice_search(NeighborList& result, const Lattice& L, const std::vector<double>& frac,
                    const NeighborSearchParameters& search, CancelLatch& latch);
// The atoms of a spread structure moved into the cell by whole lattice
// vectors, and the lattice the wrapped search runs over (`W.r` points into
// `wrapped`).
struct WrappedLattice {
    std::vector<std::int64_t> cell_of;  // 3 per atom: the whole cells each atom was moved by
    std::vector<double> wrapped;        // 3 per atom
    std::vector<double> wrapped_frac;   // 3 per atom
    Lattice W;
};
void wrap_lattice(WrappedLattice& w, const Lattice& L, const std::vector<double>& frac);

// Atoms spread over many cells: searched wrapped into the cell, then measured
// from their own positions.
void unwrapped_search(NeighborList& result, const Lattice& L, const std::vector<double>& frac,
                      const NeighborSearchParameters& search, CancelLatch& latch);

}  // namespace nimbrel::neighbor_detail
