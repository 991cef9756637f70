#include "calculators/acsf/acsf_calculator.hpp"

#include <stdexcept>

#include "calculators/acsf/acsf_kernel.hpp"
#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel {

std::vector<std::int64_t> AcsfCalculator::result_shape(const StructureBatch& batch) const {
    const std::int64_t width = feature_count();
    if (width >= 0) checked_mul(batch.n_atoms, width);
    return {batch.n_atoms, width};
}

void AcsfCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed()) throw std::runtime_error("ACSF calculator is closed");

    validate_structure_batch(batch);
    validate_batch_species(batch, options_.species);
    check_acsf_options(options_);
    const AcsfOptions& o = options_;
    // Angular parameters under which some structure's terms overflow are
    // refused with the parameter message, but only once every structure has
    // been searched: the search's own refusals, and a cancel seen during it,
    // come first.
    const bool sound = acsf_angular_factors_finite(o);
    if (control) control->reset(batch.n_structures);

    const AcsfAngularTables tables = build_acsf_angular_tables(o);
    const std::int64_t width = feature_count();
    // Other calls may cancel and reset a shared control at any time: the
    // first cancellation seen decides every skip and the final throw.
    CancelLatch latch(control);

    if (batch.n_structures == 1) {
        NeighborList list;
        build_batch_neighbor_list(list, batch, control,
                                  neighbor_search(o.r_cut, pair_fill_for_threads(o.num_threads)));
        if (!sound) fail("invalid ACSF parameters");
        acsf_compute_atom_range(batch, o, list, out, latch, true, tables);
        if (latch.poll()) throw CancelledError();
        if (control) control->advance();
        return;
    }

    // Refused parameters run no kernel, and a structure counts only once its
    // kernel has run, so the refusal itself leaves none counted. A later
    // structure's search that refuses, or a cancel, must still show the
    // progress legal parameters would: every structure searched before it.
    std::int64_t searched = 0;
    const auto count_searched = [&] {
        if (control)
            for (; searched > 0; --searched) control->advance();
    };
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (latch.poll()) continue;
        std::int64_t local_offsets[2];
        const StructureBatch view = single_structure_view(batch, s, local_offsets);
        NeighborList list;
        try {
            build_batch_neighbor_list(list, view, control, neighbor_search(o.r_cut, PairFill::single_pass));
        } catch (...) {
            count_searched();
            throw;
        }
        if (!sound) {
            ++searched;
            continue;
        }
        acsf_compute_atom_range(view, o, list, out + batch.offsets[s] * width, latch, false, tables);
        if (control) control->advance();
    }
    if (latch.poll()) {
        count_searched();
        throw CancelledError();
    }
    if (!sound && batch.n_structures > 0) fail("invalid ACSF parameters");
}

}  // namespace nimbrel
