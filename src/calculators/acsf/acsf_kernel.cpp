/*
 * Computes the radial (G1 to G3) and angular (G4, G5) symmetry-function rows of one structure's
 * atoms from a prebuilt neighbour list. build_acsf_angular_tables de-duplicates the angular
 * parameters before any atom is processed. acsf_compute_atom_range then clears each atom's row and
 * lets add_radial_terms accumulate the radial blocks while collecting the neighbours, which
 * add_angular_terms uses for the pair sums. Both passes add into the row, share one thread-local
 * scratch, and poll the caller's latch, leaving rows unfinished or untouched once a cancellation
 * is seen.
 */
#include "calculators/acsf/acsf_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "core/constants.hpp"

namespace nimbrel {

namespace {

// Kept per thread and only ever grown, so the per-atom and per-pair loops
// allocate nothing once the largest neighbourhood has been seen.
struct AcsfScratch {
    // Filled by the radial pass and read by the angular pass for the same centre; cleared per
    // atom, but its capacity is kept.
    std::vector<AcsfNeighbor> neighbors;
    std::vector<double> g4_exp;  // per distinct G4 eta
    std::vector<double> g5_exp;  // per distinct G5 eta
    std::vector<double> factor;  // per distinct (zeta, lambda)
};

// Being thread_local, kernel calls running on different threads never share these buffers.
thread_local AcsfScratch t_scratch;

void grow(std::vector<double>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Collects the eta of each (eta, zeta, lambda) triple, stored at stride 3, into a first-seen list.
// For etas 0.1, 0.5, 0.1 the list becomes [0.1, 0.5] and index gets 0, 1, 0.
void add_etas(const std::vector<double>& params, std::int64_t count, std::vector<double>& etas,
              std::vector<std::int64_t>& index) {
    // Finite values only (checked before), so ordering equivalence is equality.
    std::map<double, std::int64_t> seen;
    for (std::int64_t k = 0; k < count; ++k) {
        auto e = seen.emplace(params[3 * k], static_cast<std::int64_t>(etas.size()));
        if (e.second) etas.push_back(params[3 * k]);
        index.push_back(e.first->second);
    }
}

// Appends to the caller's `seen` and `pairs`, so calling it for G5 and then G4 builds one list.
// With G5 pairs (1, 1), (2, -1) and G4 pairs (2, -1), (4, 1), pairs is [(1, 1), (2, -1), (4, 1)]
// and the G4 indices are 1, 2.
void add_zeta_lambda(const std::vector<double>& params, std::int64_t count,
                     std::map<std::pair<double, double>, std::int64_t>& seen,
                     std::vector<std::pair<double, double>>& pairs, std::vector<std::int64_t>& index) {
    for (std::int64_t k = 0; k < count; ++k) {
        const std::pair<double, double> zl{params[3 * k + 1], params[3 * k + 2]};
        auto z = seen.emplace(zl, static_cast<std::int64_t>(pairs.size()));
        if (z.second) pairs.push_back(zl);
        index.push_back(z.first->second);
    }
}

// Where the blocks of one atom's row start.
struct AcsfRowLayout {
    std::int64_t width;
    std::int64_t radial_block;   // G1, G2, G3 of one neighbour species
    std::int64_t angular_start;  // after the radial blocks of every species
    std::int64_t angular_block;  // G4, G5 of one unordered species pair
};

AcsfRowLayout acsf_row_layout(const AcsfOptions& o) {
    AcsfRowLayout l;
    l.width = acsf_feature_count(o);
    l.radial_block = 1 + o.n_g2 + o.n_g3;
    // Radial blocks follow the order of o.species; with 3 species and n_g2 = 2, n_g3 = 1, each
    // block holds 4 values and the angular part starts at 12.
    l.angular_start = static_cast<std::int64_t>(o.species.size()) * l.radial_block;
    l.angular_block = o.n_g4 + o.n_g5;
    return l;
}

// G1, G2 and G3 of centre i, over its pairs in list order. With angular
// functions the neighbours are also kept in `nb` for the angular pass.
void add_radial_terms(const StructureBatch& view, const AcsfOptions& o, const NeighborList& list,
                      const SpeciesIndexMap& species_map, const AcsfRowLayout& layout, std::int64_t i,
                      bool angular, double* row, std::vector<AcsfNeighbor>& nb, CancelLatch& latch) {
    const std::int64_t n_g2 = o.n_g2, n_g3 = o.n_g3;
    const double r_cut = o.r_cut;
    const double* g2 = o.g2_params.data();
    const double* g3 = o.g3_params.data();
    // i uses the batch-wide numbering while the list rows start at the view's first atom, hence
    // the i - first offsets.
    const std::int64_t first = view.offsets[0];
    const std::int64_t begin = list.row_offsets[i - first];
    const std::int64_t end = list.row_offsets[i - first + 1];
    if (angular && nb.capacity() < static_cast<std::size_t>(end - begin))
        nb.reserve(static_cast<std::size_t>(end - begin));

    for (std::int64_t p = begin; p < end; ++p) {
        // Polled along the pair loop so a centre with a huge neighbourhood stops promptly;
        // returning leaves this row partial.
        if (latch.poll_every(p - begin)) return;
        const std::int32_t j = list.neighbors[p];
        const std::int32_t* shift = &list.shifts[3 * p];
        // Only the centre itself at zero lattice shift is skipped; its periodic images count as
        // ordinary neighbours.
        if (j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        // An atomic number missing from the species list stops the whole call with
        // invalid_argument instead of being dropped.
        const auto found = species_map.find(view.numbers[j]);
        if (found == species_map.end())
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        const std::int64_t s = found->second;

        const double r2 = list.squared_distances[p];
        const double r = std::sqrt(r2);
        // Cosine cutoff: 1 at r = 0, 0.5 at r_cut / 2 and 0 at r_cut; G1 is its plain sum.
        const double fc = (std::cos((r * kPi) / r_cut) + 1.0) * 0.5;
        double* block = row + s * layout.radial_block;
        block[0] += fc;
        // G2 parameters sit as (eta, Rs) pairs: eta 1, Rs 2 at r = 3 adds exp(-1) fc.
        for (std::int64_t k = 0; k < n_g2; ++k) {
            const double diff = r - g2[2 * k + 1];
            block[1 + k] += std::exp((-g2[2 * k] * diff) * diff) * fc;
        }
        for (std::int64_t k = 0; k < n_g3; ++k) block[1 + n_g2 + k] += std::cos(g3[k] * r) * fc;

        // Neighbours are kept only when angular functions exist, with the species index already
        // resolved, so the angular pass needs no further lookups.
        if (angular) {
            const double* d = &list.displacements[3 * p];
            nb.push_back(AcsfNeighbor{d[0], d[1], d[2], r2, r, fc, s});
        }
    }
}

// G4 and G5 of one centre over the pairs (v, u < v) of its neighbours `nb`;
// the scratch holds room for every distinct eta and (zeta, lambda).
void add_angular_terms(const AcsfOptions& o, const AcsfAngularTables& tables, const AcsfRowLayout& layout,
                       const std::vector<AcsfNeighbor>& nb, AcsfScratch& sc, double* row,
                       CancelLatch& latch) {
    const std::int64_t n_g4 = o.n_g4, n_g5 = o.n_g5;
    const double r_cut = o.r_cut;
    double* g4_exp = sc.g4_exp.data();
    double* g5_exp = sc.g5_exp.data();
    double* factor = sc.factor.data();
    const double* g4_etas = tables.g4_etas.data();
    const double* g5_etas = tables.g5_etas.data();
    const std::pair<double, double>* zeta_lambda = tables.zeta_lambda.data();
    const std::int64_t* g4_eta_index = tables.g4_eta_index.data();
    const std::int64_t* g5_eta_index = tables.g5_eta_index.data();
    const std::int64_t* g4_zl_index = tables.g4_zeta_lambda_index.data();
    const std::int64_t* g5_zl_index = tables.g5_zeta_lambda_index.data();
    const std::int64_t n_g4_eta = static_cast<std::int64_t>(tables.g4_etas.size());
    const std::int64_t n_g5_eta = static_cast<std::int64_t>(tables.g5_etas.size());
    const std::int64_t n_zl_all = static_cast<std::int64_t>(tables.zeta_lambda.size());
    const std::int64_t n_zl_g5 = tables.g5_zeta_lambda_count;

    const std::size_t n = nb.size();
    // Each neighbour pairs with all before it: one read per neighbour.
    for (std::size_t v = 1; v < n; ++v) {
        if (latch.poll()) return;
        const AcsfNeighbor& ev = nb[v];
        // A neighbour at zero distance, such as another atom on the centre's position, would
        // divide by zero in acsf_cos_theta, so it takes part in no angle.
        if (ev.r == 0.0) continue;
        for (std::size_t u = 0; u < v; ++u) {
            const AcsfNeighbor& eu = nb[u];
            if (eu.r == 0.0) continue;
            const double F = ev.fc * eu.fc;
            const double cos_theta = acsf_cos_theta(ev, eu);
            const std::int64_t lo = std::min(ev.species, eu.species);
            const std::int64_t hi = std::max(ev.species, eu.species);
            // Unordered species pairs map to lo + hi(hi + 1)/2: with 3 species (0,0)=0, (0,1)=1,
            // (1,1)=2, (0,2)=3, (1,2)=4, (2,2)=5. Each block holds n_g4 G4 values followed by n_g5
            // G5 values.
            double* ang = row + layout.angular_start + (lo + hi * (hi + 1) / 2) * layout.angular_block;

            bool with_g4 = false;
            double T = 0.0, K = 0.0;
            if (n_g4 > 0) {
                const double ddx = ev.dx - eu.dx, ddy = ev.dy - eu.dy, ddz = ev.dz - eu.dz;
                const double ruv2 = (ddx * ddx + ddy * ddy) + ddz * ddz;
                const double ruv = std::sqrt(ruv2);
                // G4 also needs the two neighbours within r_cut of each other; its exponent uses
                // the sum of all three squared sides, and K carries the third cutoff.
                if (ruv <= r_cut) {
                    with_g4 = true;
                    T = ruv2 + (ev.r2 + eu.r2);
                    K = ((std::cos((ruv * kPi) / r_cut) + 1.0) * 0.5) * F;
                }
            }
            // Without G4 only the leading G5 pairs are filled; G5 indices always fall in that
            // prefix because the tables register G5 pairs first.
            const std::int64_t n_factors = with_g4 ? n_zl_all : n_zl_g5;
            for (std::int64_t z = 0; z < n_factors; ++z)
                factor[z] = acsf_angular_factor(zeta_lambda[z].first, zeta_lambda[z].second, cos_theta);

            if (with_g4) {
                for (std::int64_t e = 0; e < n_g4_eta; ++e) g4_exp[e] = std::exp(-g4_etas[e] * T);
                // 2 ((1 + lambda cos theta)/2)^zeta equals 2^(1 - zeta) (1 + lambda cos
                // theta)^zeta, before the clamp at 0.
                for (std::int64_t k = 0; k < n_g4; ++k)
                    ang[k] += ((2.0 * factor[g4_zl_index[k]]) * g4_exp[g4_eta_index[k]]) * K;
            }
            if (n_g5 > 0) {
                const double r2_sum = ev.r2 + eu.r2;
                // G5's exponent uses only the two centre distances, and it has no cutoff between
                // the neighbours.
                for (std::int64_t e = 0; e < n_g5_eta; ++e) g5_exp[e] = std::exp(r2_sum * (-g5_etas[e]));
                double* g5_row = ang + n_g4;
                for (std::int64_t k = 0; k < n_g5; ++k)
                    g5_row[k] += (g5_exp[g5_eta_index[k]] * (2.0 * factor[g5_zl_index[k]])) * F;
            }
        }
    }
}

}  // namespace

AcsfAngularTables build_acsf_angular_tables(const AcsfOptions& o) {
    AcsfAngularTables t;
    add_etas(o.g4_params, o.n_g4, t.g4_etas, t.g4_eta_index);
    add_etas(o.g5_params, o.n_g5, t.g5_etas, t.g5_eta_index);
    std::map<std::pair<double, double>, std::int64_t> seen;
    add_zeta_lambda(o.g5_params, o.n_g5, seen, t.zeta_lambda, t.g5_zeta_lambda_index);
    // Taken between the two calls, so it counts exactly the pairs that G5 introduced.
    t.g5_zeta_lambda_count = static_cast<std::int64_t>(t.zeta_lambda.size());
    add_zeta_lambda(o.g4_params, o.n_g4, seen, t.zeta_lambda, t.g4_zeta_lambda_index);
    return t;
}

// `out` points at the row of the view's first atom; the atoms written are offsets[0] up to
// offsets[1].
void acsf_compute_atom_range(const StructureBatch& view, const AcsfOptions& o, const NeighborList& list,
                             double* out, CancelLatch& latch, bool one_structure_mode,
                             const AcsfAngularTables& tables) {
    const SpeciesIndexMap species_map = build_species_index_map(o.species);
    const AcsfRowLayout layout = acsf_row_layout(o);
    const bool angular = layout.angular_block > 0;

    const std::int64_t first = view.offsets[0];
    const std::int64_t last = view.offsets[1];
    // Refuses fewer row offsets than atoms plus one, shifts not three per neighbour, or eta index
    // lengths that differ from n_g4 and n_g5.
    if (static_cast<std::int64_t>(list.row_offsets.size()) < last - first + 1 ||
        list.shifts.size() != 3 * list.neighbors.size() ||
        static_cast<std::int64_t>(tables.g4_eta_index.size()) != o.n_g4 ||
        static_cast<std::int64_t>(tables.g5_eta_index.size()) != o.n_g5)
        throw std::logic_error("ACSF kernel called with an inconsistent neighbour list or tables");

    AcsfScratch& sc = t_scratch;
    // Grown, never shrunk, to the distinct-parameter counts that add_angular_terms indexes.
    grow(sc.g4_exp, tables.g4_etas.size());
    grow(sc.g5_exp, tables.g5_etas.size());
    grow(sc.factor, tables.zeta_lambda.size());

    for (std::int64_t i = first; i < last; ++i) {
        // Once a cancellation is seen, the remaining atoms are skipped and their rows stay as the
        // caller left them.
        if (latch.poll()) continue;
        double* row = out + (i - first) * layout.width;
        // The passes only add, so the row is cleared first.
        std::fill(row, row + layout.width, 0.0);
        sc.neighbors.clear();
        // A cutoff far beyond the cell gives one centre millions of pairs:
        // the terms read the latch along them and leave the row unfinished
        // once they have seen a cancellation.
        add_radial_terms(view, o, list, species_map, layout, i, angular, row, sc.neighbors, latch);
        // A cancelled radial pass leaves the neighbour list short, so the angular pass is skipped
        // instead of running on it.
        if (angular && !latch.seen()) add_angular_terms(o, tables, layout, sc.neighbors, sc, row, latch);
    }
    // Outside one-structure mode the caller polls the latch and decides whether to throw.
    if (one_structure_mode && latch.poll()) throw CancelledError();
}

}  // namespace nimbrel
