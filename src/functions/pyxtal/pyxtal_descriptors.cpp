#include "functions/pyxtal/pyxtal_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/neighbor_list.hpp"
#include "functions/pyxtal/pyxtal_bispectrum.hpp"
#include "functions/pyxtal/so3_power.hpp"

namespace nimbrel {

namespace {

// In 64 bits: 2 l_max may not fit 32. Any negative value lists no triple.
std::int64_t so4_two_j_max(const PyxtalParameters& p) {
    const std::int64_t j = p.kind == kPyxtalSo4Snap ? std::max<std::int64_t>(p.twojmax, 0)
                                                    : 2 * static_cast<std::int64_t>(p.l_max);
    return std::max<std::int64_t>(j, -1);
}

// Only for degrees whose coefficients stay finite.
std::vector<So4IndexTriple> so4_triples(const PyxtalParameters& p) {
    return build_so4_index_triples(static_cast<std::int32_t>(so4_two_j_max(p)), p.diagonal,
                                   p.kind == kPyxtalSo4Snap);
}

void check_scalars(const PyxtalParameters& p) {
    const bool finite = std::isfinite(p.cutoff) && std::isfinite(p.alpha) && std::isfinite(p.rfac0) &&
                        std::isfinite(p.rmin0) && std::isfinite(p.rcutfac) && std::isfinite(p.weight_scale);
    if (!finite || p.cutoff <= 0.0 || p.l_max < 0 || p.n_max < 1 || p.alpha <= 0.0 || p.rfac0 <= 0.0 ||
        p.rmin0 < 0.0 || p.rcutfac <= 0.0 || (p.kind == kPyxtalSo4Snap && p.twojmax < 0))
        fail("invalid PyXtal descriptor parameters");
}

void check_lists(const StructureBatch& b, const PyxtalParameters& p) {
    const std::size_t n_atoms = static_cast<std::size_t>(b.n_atoms);
    if (!p.neighbor_weights.empty() && p.neighbor_weights.size() != n_atoms)
        fail("neighbor_weights must contain one value per atom");
    if (p.neighbor_radii.empty()) {
        if (p.cutoff <= p.rmin0) fail("cutoff must be larger than rmin0");
    } else {
        if (p.neighbor_radii.size() != n_atoms) fail("neighbor_radii must contain one value per atom");
        for (double r : p.neighbor_radii)
            if (!positive_finite(r)) fail("neighbor_radii must be finite and positive");
        const double smallest = *std::min_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        if (p.rmin0 >= p.rcutfac * 2.0 * smallest)
            fail("neighbor radii and rcutfac must define a cutoff larger than rmin0");
    }
    if (!all_finite(p.neighbor_weights)) fail("neighbor_weights must be finite");
}

}  // namespace

std::int64_t pyxtal_width(const PyxtalParameters& p) {
    if (p.kind == kPyxtalSo3)
        return checked_product(static_cast<std::int64_t>(p.l_max) + 1, p.n_max,
                               static_cast<std::int64_t>(p.n_max) + 1) /
               2;
    // Beyond this degree no memory holds the list the width counts (some
    // 10^11 triples), nor a row of that width.
    constexpr std::int64_t kLargestCountedDegree = 16384;
    const std::int64_t two_j_max = so4_two_j_max(p);
    if (two_j_max > kLargestCountedDegree) fail("invalid PyXtal descriptor parameters");
    return so4_index_triple_count(two_j_max, p.diagonal, p.kind == kPyxtalSo4Snap);
}

std::vector<std::int64_t> pyxtal_shape(const StructureBatch& b, const PyxtalParameters& p) {
    const std::int64_t width = pyxtal_width(p);
    // The byte count must fit too, also for an empty batch, whose strides
    // are still formed from the width. A negative width is left to the array
    // creation, which refuses it.
    if (width > 0) checked_product(std::max<std::int64_t>(b.n_atoms, 1), width, sizeof(double));
    return {b.n_atoms, width};
}

void compute_pyxtal_batch(const StructureBatch& b, const PyxtalParameters& p, double* out,
                          const ControlPtr& control) {
    validate_structure_batch_with_numbers(b);
    check_scalars(p);
    check_lists(b, p);
    const bool so3 = p.kind == kPyxtalSo3;

    const bool snap = p.kind == kPyxtalSo4Snap;
    double cutoff = p.cutoff;
    if (snap && !p.neighbor_radii.empty())
        cutoff = 2.0 * *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end()) * p.rcutfac;
    // Parameters that pass the checks above may still be too large or too
    // small for doubles (a basis whose overlap rounding has made singular,
    // tables, angles or weights beyond the double range); they are refused
    // with the parameter message rather than give non-finite rows, where the
    // first rows would be formed: after the reset and the search, whose own
    // refusals come first. The SO(3) tables depend on the parameters only,
    // but are formed only when some row needs them.
    bool sound = true;
    PyxtalSo3Table table;
    if (so3) {
        std::vector<double> orthonormaliser;
        try {
            orthonormaliser = pyxtal_so3_orthonormaliser(p.n_max);
        } catch (const std::invalid_argument&) {
            sound = false;
        }
        if (sound && b.n_atoms > 0) {
            table = pyxtal_so3_radial_table(p, orthonormaliser);
            sound = table.finite;
        }
    }
    // Degrees whose coupling coefficients overflow are such parameters too.
    const bool degree_supported = so3 || so4_degree_supported(so4_two_j_max(p));
    const std::vector<So4IndexTriple> triples = so3 || !degree_supported ? std::vector<So4IndexTriple>()
                                                                         : so4_triples(p);
    if (!so3)
        sound = degree_supported && so4_angles_finite(p, cutoff) && so4_weights_finite(p, cutoff, triples);

    const std::int64_t width = pyxtal_width(p);
    std::fill(out, out + checked_mul(b.n_atoms, width), 0.0);

    // Unlike most entry points, a cancel issued before the call stands.
    if (CancelLatch(control).poll()) throw CancelledError();
    control->reset(b.n_structures);
    const NeighborSearchParameters search = neighbor_search(cutoff, PairFill::count_then_fill);

    const std::int32_t two_j_max = so3 ? 0 : static_cast<std::int32_t>(so4_two_j_max(p));
    // The SO(4) coupling coefficients depend on the parameters only:
    // prepared once, for the first atom.
    std::vector<std::vector<double>> couplings;
    bool have_couplings = false;
    So3Workspace so3_ws;
    So4Workspace so4_ws;
    CancelLatch latch(control);
    NeighborList nl;
    search_in_chunks(nl, b, control, latch, search, [&](std::int64_t first, std::int64_t last) {
        // Raised only once the search of every structure has had its say
        // (the driver searches the rest first), so a fault the search finds
        // keeps its own message.
        if (!sound) fail("invalid PyXtal descriptor parameters");
        for (std::int64_t s = first; s < last; ++s) {
            if (latch.poll()) throw CancelledError();
            for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) {
                double* row = out + i * width;
                if (!so3 && !have_couplings) {
                    couplings = so4_coupling_tables(triples, latch);
                    have_couplings = true;
                }
                if (so3)
                    pyxtal_so3_row(i, nl, b.numbers, p, table, so3_ws, row, latch);
                else
                    so4_bispectrum_row(i, nl, b.numbers, p, two_j_max, triples, couplings, so4_ws, row,
                                       latch);
            }
            control->advance();
        }
    });
}

}  // namespace nimbrel
