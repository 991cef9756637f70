#include "potentials/mtp/mtp_calculator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/neighbor_list.hpp"
#include "potentials/mtp/mlip4_basis.hpp"

namespace nimbrel {

namespace {

std::shared_ptr<const OfficialMtpModel> load_model(const std::string& path) {
    if (path.empty()) return nullptr;
    auto model = std::make_shared<OfficialMtpModel>();
    read_mlip2_potential(*model, path);
    return model;
}

// One pair of the list as the kernels see it.
struct Pair {
    std::int32_t neighbor;
    double dx, dy, dz, d2, r;
};

// Calls visit(pair) for the pairs of atom `a` in list order, without the
// atom's own unshifted image and without coincident images. A long cutoff
// gives one atom millions of pairs, so the call's latch is read before each
// one. Once it has seen a cancellation the kernels leave the atom
// unfinished, which only a call that then fails may do.
template <class Visit>
void for_each_pair(const NeighborList& list, std::int64_t a, CancelLatch& latch, Visit&& visit) {
    for (std::int64_t p = list.row_offsets[a]; p < list.row_offsets[a + 1]; ++p) {
        if (latch.poll()) return;
        const std::int32_t nb = list.neighbors[p];
        const std::int32_t* shift = list.shifts.data() + 3 * p;
        if (nb == a && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const double d2 = list.squared_distances[p];
        const double r = std::sqrt(std::max(0.0, d2));
        if (!(r > 0.0)) continue;
        const double* d = list.displacements.data() + 3 * p;
        visit(Pair{nb, d[0], d[1], d[2], d2, r});
    }
}

// The list a batch's pairs are searched into, a run of structures at a
// time (the rows of the current run only).
struct PairRuns {
    NeighborList list;
    NeighborSearchParameters search;
};

PairRuns pair_runs(double cutoff, std::int32_t num_threads) {
    PairRuns runs;
    runs.search = neighbor_search(cutoff, pair_fill_for_threads(num_threads));
    return runs;
}

// Structures in order, atoms in order. A structure reached after a
// cancellation is skipped without progress; one already started stops at
// its next atom and still counts as completed. The first cancellation seen
// decides the rest of the call.
template <class AtomFn>
void for_each_atom(const StructureBatch& batch, const ControlPtr& control, PairRuns& runs, AtomFn&& atom) {
    CancelLatch latch(control);
    search_in_chunks(runs.list, batch, control, latch, runs.search,
                     [&](std::int64_t first, std::int64_t last) {
                         for (std::int64_t s = first; s < last; ++s) {
                             if (latch.poll()) continue;
                             for (std::int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
                                 if (latch.poll()) break;
                                 atom(a, latch);
                             }
                             control->advance();
                         }
                     });
    // Read once more after the last structure: a cancel that arrived after
    // the last poll still fails the call, as one before it would have.
    latch.poll();
    latch.throw_if_seen();
}

// The moments as the kernel stores them. A file may declare up to 2^31 - 1
// moments and name any of them in its tables; those never named are never
// written or read, so only the named ones take a slot: basic row j keeps
// slot j, the other indices follow in increasing order. Each slot then sees
// exactly the operations of its moment, in the same order, and a short file
// costs what its tables cost whatever it declares.
struct Mlip2Slots {
    std::size_t count = 0;
    std::vector<std::array<std::int32_t, 4>> times;  // {i, j, multiplicity, k} as slots
    std::vector<std::int32_t> mapping;               // slots
};

Mlip2Slots mlip2_slots(const OfficialMtpModel& model) {
    const std::int32_t basic = static_cast<std::int32_t>(model.alpha_index_basic.size());
    std::vector<std::int32_t> named;
    for (const auto& t : model.alpha_index_times)
        for (std::int32_t index : {t[0], t[1], t[3]})
            if (index >= basic) named.push_back(index);
    for (std::int32_t index : model.alpha_moment_mapping)
        if (index >= basic) named.push_back(index);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    const auto slot = [&](std::int32_t index) {
        if (index < basic) return index;
        const auto at = std::lower_bound(named.begin(), named.end(), index) - named.begin();
        return basic + static_cast<std::int32_t>(at);
    };
    Mlip2Slots slots;
    slots.count = static_cast<std::size_t>(basic) + named.size();
    slots.times = model.alpha_index_times;
    for (auto& t : slots.times) {
        t[0] = slot(t[0]);
        t[1] = slot(t[1]);
        t[3] = slot(t[3]);
    }
    slots.mapping = model.alpha_moment_mapping;
    for (std::int32_t& index : slots.mapping) index = slot(index);
    return slots;
}

void compute_mlip2(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                   double* out, std::int64_t width, const ControlPtr& control) {
    validate_structure_batch(batch);
    validate_batch_species(batch, options.species);
    if (options.species.size() != static_cast<std::size_t>(model.species_count))
        fail("MLIP-2 potential species_count does not match calculator species");
    if (batch.n_atoms == 0) return;

    PairRuns runs = pair_runs(model.max_dist, options.num_threads);
    const NeighborList& list = runs.list;
    const SpeciesIndexMap species = build_species_index_map(options.species);

    const std::int64_t S = model.species_count, F = model.radial_funcs_count, B = model.radial_basis_size;
    const bool repulsive = model.radial_basis_type == "RBChebyshev_repuls";
    std::int32_t Y = 0;
    for (const auto& row : model.alpha_index_basic) Y = std::max(Y, row[1] + row[2] + row[3]);

    const Mlip2Slots slots = mlip2_slots(model);
    std::vector<double> moments(slots.count);
    std::vector<double> Q(static_cast<std::size_t>(B)), f(static_cast<std::size_t>(F));
    std::vector<double> rp(Y + 1), xp(Y + 1), yp(Y + 1), zp(Y + 1);
    const double lo = model.min_dist, hi = model.max_dist;

    for_each_atom(batch, control, runs, [&](std::int64_t a, CancelLatch& latch) {
        double* row = out + a * width;
        std::fill(row, row + width, 0.0);
        std::fill(moments.begin(), moments.end(), 0.0);
        const std::int64_t ti = species.at(batch.numbers[a]);
        for_each_pair(list, a, latch, [&](const Pair& p) {
            if (!(p.r <= hi)) return;
            const std::int64_t tj = species.at(batch.numbers[p.neighbor]);
            const double rho = repulsive ? std::max(lo, p.r) : p.r;
            const double e = rho - hi;
            Q[0] = e * e;
            if (B > 1) {
                const double x = (2.0 * rho - (hi + lo)) / (hi - lo);
                Q[1] = (e * x) * e;
                for (std::int64_t k = 2; k < B; ++k) Q[k] = 2.0 * x * Q[k - 1] - Q[k - 2];
            }
            for (double& q : Q) q *= model.scaling;
            for (std::int64_t mu = 0; mu < F; ++mu) {
                const double* c = model.radial_coeffs.data() + ((ti * S + tj) * F + mu) * B;
                double sum = 0.0;
                for (std::int64_t k = 0; k < B; ++k) sum += c[k] * Q[k];
                f[mu] = sum;
            }
            rp[0] = xp[0] = yp[0] = zp[0] = 1.0;
            for (std::int32_t k = 1; k <= Y; ++k) {
                rp[k] = rp[k - 1] * p.r;
                xp[k] = xp[k - 1] * p.dx;
                yp[k] = yp[k - 1] * p.dy;
                zp[k] = zp[k - 1] * p.dz;
            }
            for (std::size_t j = 0; j < model.alpha_index_basic.size(); ++j) {
                const auto& b = model.alpha_index_basic[j];
                moments[j] += (((xp[b[1]] * yp[b[2]]) * zp[b[3]]) * f[b[0]]) / rp[b[1] + b[2] + b[3]];
            }
        });
        if (latch.seen()) return;
        for (const auto& t : slots.times)
            moments[t[3]] += (static_cast<double>(t[2]) * moments[t[0]]) * moments[t[1]];
        row[0] = 1.0;
        for (std::size_t t = 0; t < slots.mapping.size(); ++t) row[1 + t] = moments[slots.mapping[t]];
    });
}

void compute_mlip4(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                   double* out, std::int64_t width, const ControlPtr& control) {
    validate_structure_batch(batch);
    const NativeMtp4State& st = *model.mlip4->state;
    if (options.species.size() != static_cast<std::size_t>(st.species_count))
        fail("MLIP-4 potential species_order does not match calculator species");

    PairRuns runs = pair_runs(st.maxdist, options.num_threads);
    const NeighborList& list = runs.list;
    // A repeated species fails only after every structure has been searched,
    // as it would after a search of the whole batch, so the pairs are
    // searched and dropped first.
    std::vector<std::int32_t> sorted_species = options.species;
    std::sort(sorted_species.begin(), sorted_species.end());
    if (std::adjacent_find(sorted_species.begin(), sorted_species.end()) != sorted_species.end()) {
        CancelLatch latch(control);
        search_in_chunks(runs.list, batch, control, latch, runs.search, [](std::int64_t, std::int64_t) {});
    }
    const SpeciesIndexMap species = build_species_index_map(options.species);

    const std::size_t node_count = st.nodes.size();
    std::vector<double> leaf(std::max(node_count, st.leaves.size()));
    std::vector<double> node_values(node_count);
    std::vector<unsigned char> computed(node_count);
    std::vector<double> Q(static_cast<std::size_t>(st.basis_size)),
        f(static_cast<std::size_t>(st.radial_funcs_count));

    for_each_atom(batch, control, runs, [&](std::int64_t a, CancelLatch& latch) {
        const auto centre = species.find(batch.numbers[a]);
        if (centre == species.end()) fail("batch contains an atomic number outside MLIP-4 species_order");
        const std::int32_t ti = centre->second;
        std::fill(leaf.begin(), leaf.end(), 0.0);
        for_each_pair(list, a, latch, [&](const Pair& p) {
            const auto other = species.find(batch.numbers[p.neighbor]);
            if (other == species.end() || p.r > st.maxdist) return;
            mlip4_radial_basis(st, p.d2, ti, other->second, Q.data());
            mlip4_radial_functions(st, Q.data(), ti, other->second, f.data());
            const double inv = 1.0 / p.r;
            const double ux = p.dx * inv, uy = p.dy * inv;
            for (std::size_t j = 0; j < st.leaves.size(); ++j) {
                const Mlip4LeafRow& l = st.leaves[j];
                // Higher z powers are combinations of other leaves.
                if (l[3] > 1) continue;
                double P = 1.0;
                for (std::int32_t k = 0; k < l[1]; ++k) P *= ux;
                for (std::int32_t k = 0; k < l[2]; ++k) P *= uy;
                leaf[j] += (l[3] == 1 ? (inv * p.dz) * P : P) * f[l[0]];
            }
        });
        if (latch.seen()) return;
        std::fill(computed.begin(), computed.end(), 0);
        double* row = out + a * width;
        for (std::int64_t l = 0; l < width; ++l)
            row[l] = eval_mlip4_node(st, st.outputs[l], leaf.data(), node_values.data(), computed.data());
    });
}

// Powers of three up to 3^10, enough for the traces of rank 10.
std::int64_t pow3(std::int32_t e) {
    std::int64_t v = 1;
    for (std::int32_t k = 0; k < e; ++k) v *= 3;
    return v;
}

void compute_builtin(const MtpOptions& o, const StructureBatch& batch, double* out, std::int64_t width,
                     const ControlPtr& control) {
    validate_structure_batch(batch);
    validate_batch_species(batch, o.species);
    if (!(std::isfinite(o.min_dist) && std::isfinite(o.max_dist) && o.min_dist >= 0.0 &&
          o.min_dist < o.max_dist && o.radial_basis_size > 0 && o.radial_funcs_count > 0 &&
          o.max_rank >= 0 && o.max_rank <= 5 && o.num_threads >= 0))
        fail("invalid MTP parameters");
    if (batch.n_atoms == 0) return;

    PairRuns runs = pair_runs(o.max_dist, o.num_threads);
    const NeighborList& list = runs.list;
    const SpeciesIndexMap species = build_species_index_map(o.species);

    const std::int32_t R = o.max_rank, B = o.radial_basis_size, P = o.radial_funcs_count;
    const std::int64_t N = checked_product(static_cast<std::int64_t>(o.species.size()), B, P);
    // Rank l starts at rank_offset[l]; channel c of it at rank_offset[l] + c * 3^l.
    std::vector<std::int64_t> rank_offset(R + 2, 0);
    for (std::int32_t l = 0; l <= R; ++l)
        rank_offset[l + 1] = checked_add(rank_offset[l], checked_mul(N, pow3(l)));
    std::vector<double> T(static_cast<std::size_t>(rank_offset[R + 1]));
    std::vector<double> cheb(B), prod(static_cast<std::size_t>(pow3(R))), next(prod.size());
    const double lo = o.min_dist, hi = o.max_dist;

    for_each_atom(batch, control, runs, [&](std::int64_t a, CancelLatch& latch) {
        double* row = out + a * width;
        std::fill(row, row + width, 0.0);
        std::fill(T.begin(), T.end(), 0.0);
        for_each_pair(list, a, latch, [&](const Pair& pr) {
            if (!(pr.r >= lo && pr.r <= hi)) return;
            const std::int64_t tj = species.at(batch.numbers[pr.neighbor]);
            const double t = (pr.r - lo) / (hi - lo);
            const double x = 2.0 * t - 1.0;
            const double h = (std::cos(3.141592653589793 * t) + 1.0) * 0.5;
            const double fc = h * h;
            const double inv = 1.0 / pr.r;
            const double u[3] = {pr.dx * inv, pr.dy * inv, pr.dz * inv};
            cheb[0] = 1.0;
            if (B > 1) cheb[1] = x;
            for (std::int32_t k = 2; k < B; ++k) cheb[k] = 2.0 * x * cheb[k - 1] - cheb[k - 2];
            for (std::int32_t p = 0; p < P; ++p) {
                const double w = p == 0 ? 1.0 : std::pow(t, static_cast<double>(p));
                for (std::int32_t k = 0; k < B; ++k) {
                    const double v = (w * fc) * cheb[k];
                    const std::int64_t c = (tj * P + p) * B + k;
                    T[c] += v;
                    // Component i of rank l extends component i mod 3^(l-1)
                    // of rank l - 1 by its most significant direction.
                    prod[0] = v;
                    std::int64_t below = 1;
                    for (std::int32_t l = 1; l <= R; ++l) {
                        const std::int64_t count = below * 3;
                        double* dst = T.data() + rank_offset[l] + c * count;
                        for (std::int64_t i = 0; i < count; ++i) {
                            next[i] = prod[i % below] * u[i / below];
                            dst[i] += next[i];
                        }
                        std::copy(next.begin(), next.begin() + count, prod.begin());
                        below = count;
                    }
                }
            }
        });
        if (latch.seen()) return;
        std::int64_t col = 0;
        for (std::int64_t c = 0; c < N; ++c) {
            row[col++] = T[c];
            for (std::int32_t L = 1; L <= R / 2; ++L) {
                const std::int64_t count = pow3(2 * L);
                const double* comp = T.data() + rank_offset[2 * L] + c * count;
                double sum = 0.0;
                for (std::int64_t g = 0; g < pow3(L); ++g) {
                    // Digit i of g (least significant first) fills
                    // directions 2(L-1-i) and 2(L-1-i)+1.
                    std::int64_t index = 0, rest = g;
                    for (std::int32_t i = 0; i < L; ++i) {
                        const std::int64_t digit = rest % 3;
                        rest /= 3;
                        const std::int32_t pos = 2 * (L - 1 - i);
                        index += digit * (pow3(pos) + pow3(pos + 1));
                    }
                    sum += comp[index];
                }
                row[col++] = sum;
            }
        }
        for (std::int32_t l = 0; l <= R; ++l) {
            const std::int64_t count = pow3(l);
            for (std::int64_t c1 = 0; c1 < N; ++c1) {
                const double* t1 = T.data() + rank_offset[l] + c1 * count;
                for (std::int64_t c2 = c1; c2 < N; ++c2) {
                    const double* t2 = T.data() + rank_offset[l] + c2 * count;
                    double sum = 0.0;
                    for (std::int64_t i = 0; i < count; ++i) sum += t1[i] * t2[i];
                    row[col++] = sum;
                }
            }
        }
    });
}

}  // namespace

std::int64_t builtin_mtp_feature_count(const MtpOptions& o) {
    const std::int64_t N = checked_product(static_cast<std::int64_t>(o.species.size()), o.radial_basis_size,
                                           o.radial_funcs_count);
    const std::int64_t R = o.max_rank;
    const std::int64_t block_a = checked_mul(N, R / 2 + 1);
    const std::int64_t block_b = checked_mul(checked_mul(N, R + 1), checked_add(N, 1)) / 2;
    return checked_add(block_a, block_b);
}

MtpCalculator::MtpCalculator(MtpOptions options)
    : options_(std::move(options)), model_(load_model(options_.potential_path)) {}

std::int64_t MtpCalculator::feature_count() const {
    if (!model_) return builtin_mtp_feature_count(options_);
    if (model_->is_mlip4)
        return model_->mlip4 && model_->mlip4->state
                   ? static_cast<std::int64_t>(model_->mlip4->state->outputs.size())
                   : 0;
    return static_cast<std::int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

std::vector<std::int64_t> MtpCalculator::result_shape(const StructureBatch& batch) const {
    const std::int64_t width = feature_count();
    if (width > 0) checked_mul(batch.n_atoms, width);
    return {batch.n_atoms, width};
}

void MtpCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) {
    // Tested before the lock: a closed calculator fails at once even while
    // another call still holds the mutex.
    if (closed()) throw std::runtime_error("MTP calculator is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t width = feature_count();
    if (!model_)
        compute_builtin(options_, batch, out, width, control);
    else if (model_->is_mlip4)
        compute_mlip4(*model_, options_, batch, out, width, control);
    else
        compute_mlip2(*model_, options_, batch, out, width, control);
}

}  // namespace nimbrel
