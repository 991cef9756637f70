#include "potentials/nep/nep_calculator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/neighbor_list.hpp"
#include "potentials/nep/nep_kernel.hpp"

namespace nimbrel {

namespace {

NepModelPtr load_checked(const NepOptions& options) {
    // The model file is reported before the options, so read it first.
    NepModelPtr model = read_nep_model(options.model_path);
    if (options.num_threads < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
    return model;
}

}  // namespace

NepCalculator::NepCalculator(const NepOptions& options)
    : model_(load_checked(options)), num_threads_(options.num_threads) {}

std::vector<std::int64_t> NepCalculator::result_shape(const StructureBatch& batch) const {
    checked_mul(batch.n_atoms, model_->dim);
    return {batch.n_atoms, model_->dim};
}

void NepCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) {
    // Tested before the lock: a closed calculator must fail at once even
    // while another call still holds the mutex.
    if (closed()) throw std::runtime_error("NEP calculator is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    if (batch.n_atoms == 0) return;
    validate_batch_offsets(batch);

    const NepModel& model = *model_;
    std::vector<std::int32_t> types(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t a = 0; a < batch.n_atoms; ++a) {
        const auto it = model.type_of_element.find(batch.numbers[a]);
        if (it == model.type_of_element.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[a]));
        }
        types[static_cast<std::size_t>(a)] = it->second;
    }

    const double cutoff = std::max(model.radial_cutoff, model.angular_cutoff);
    // The descriptor reads displacements only.
    NeighborSearchParameters search = neighbor_search(cutoff, pair_fill_for_threads(num_threads_));
    search.with_shifts = false;
    NepWork work = make_nep_work(model);
    // A control shared with other calls may be cancelled and reset at any
    // time: the first cancellation seen stops the loop and decides the throw.
    CancelLatch latch(control);

    if (num_threads_ == 1) {
        for (std::int64_t s = 0; s < batch.n_structures; ++s) {
            if (latch.poll()) break;
            const std::int64_t first = batch.offsets[s];
            if (batch.offsets[s + 1] == first) continue;
            std::int64_t local_offsets[2];
            const StructureBatch view = single_structure_view(batch, s, local_offsets);
            NeighborList list;
            build_batch_neighbor_list(list, view, control, search);
            const std::int32_t* view_types = types.data() + first;
            for (std::int64_t k = 0; k < view.n_atoms; ++k) {
                compute_nep_atom_descriptor(model, list, view_types, k, first + k, out, work, &latch);
            }
        }
    } else {
        NeighborList list;
        search_in_chunks(list, batch, control, latch, search, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t j = batch.offsets[first]; j < batch.offsets[last]; ++j) {
                if (latch.poll()) break;
                compute_nep_atom_descriptor(model, list, types.data(), j, j, out, work, &latch);
            }
        });
    }
    if (latch.poll()) throw CancelledError();
}

}  // namespace nimbrel
