/*
 * Builds a QUORL-MLFF calculator from validated options and writes one feature row per atom of a
 * batch. The constructor validates the options before the radial basis and feature count are built
 * from them, which relies on options_ being declared before basis_. compute holds a mutex for its
 * whole run and maps each atomic number to a species index. It then lets search_in_chunks build
 * neighbour lists chunk by chunk, and runs the per-atom kernel over each chunk's structures.
 */
#include "calculators/quorl_mlff/quorl_mlff_calculator.hpp"

#include <stdexcept>
#include <utility>

#include "calculators/quorl_mlff/quorl_mlff_kernel.hpp"
#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel {

namespace {

// Runs the validation inside the constructor's member-initialiser list, so basis_ and
// feature_count_ are never built from invalid options.
QUORLMlffOptions checked(QUORLMlffOptions options) {
    validate_quorl_mlff_options(options);
    return options;
}

}  // namespace

QUORLMlffCalculator::QUORLMlffCalculator(QUORLMlffOptions options)
    : options_(checked(std::move(options))),
      basis_(build_quorl_mlff_radial_basis(options_)),
      feature_count_(quorl_mlff_feature_count(options_, basis_.counts)) {}

std::vector<std::int64_t> QUORLMlffCalculator::result_shape(const StructureBatch& batch) const {
    // Only the check matters here; the product itself is discarded.
    checked_mul(batch.n_atoms, feature_count_);
    return {batch.n_atoms, feature_count_};
}

void QUORLMlffCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed()) throw std::runtime_error("QUORL-MLFF calculator is closed");

    validate_structure_batch(batch);
    validate_batch_species(batch, options_.species);
    control->reset(batch.n_structures);
    const std::int64_t width = feature_count_;

    const SpeciesIndexMap species_map = build_species_index_map(options_.species);
    std::vector<std::int32_t> atom_species(static_cast<std::size_t>(batch.n_atoms));
    // Indexed by batch-wide atom, matching the neighbour indices the kernel reads from the list.
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) atom_species[i] = species_map.at(batch.numbers[i]);

    NeighborList list;
    QUORLMlffKernelInput input;
    input.options = &options_;
    input.basis = &basis_;
    input.list = &list;
    input.atom_species = atom_species.data();
    QUORLMlffScratch scratch;

    // Another thread may cancel and reset the control at any time: once a
    // cancellation is seen, everything after it is decided by the latch.
    CancelLatch latch(control);
    input.latch = &latch;
    search_in_chunks(list, batch, control, latch,
                     neighbor_search(options_.r_cut, pair_fill_for_threads(options_.num_threads)),
                     [&](std::int64_t first, std::int64_t last) {
                         for (std::int64_t s = first; s < last; ++s) {
                             // Cancelled work is skipped rather than broken out of, so the chunk
                             // callback still returns normally. Rows left unwritten stay zero.
                             if (latch.poll()) continue;
                             for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
                                 if (latch.poll()) continue;
                                 quorl_mlff_compute_atom(input, i, out + i * width, scratch);
                             }
                             // Runs only for structures not skipped, so the progress count stops
                             // at the first cancellation seen.
                             control->advance();
                         }
                     });
    // A cancellation during the last atom is read here, once more.
    if (latch.poll()) throw CancelledError();
}

}  // namespace nimbrel
