/*
 * Turns each atom's neighbourhood into SOAP power-spectrum rows: one row per atom, or one averaged
 * row per structure. compute validates the batch and options and builds the basis tables once. A
 * one-structure batch is run as a whole call over a single neighbour list; larger batches run
 * structure by structure, each with its own view and list. soap_compute_atom_range maps numbers to
 * species indices and expands each centre. The inner average sums coefficients before one power
 * spectrum, while the outer average sums per-atom spectra.
 */
#include "calculators/soap/soap_calculator.hpp"

#include <algorithm>
#include <stdexcept>

#include "calculators/soap/soap_power.hpp"
#include "core/checked.hpp"

namespace nimbrel {

SoapWorkspace& soap_thread_workspace() {
    static thread_local SoapWorkspace workspace;
    return workspace;
}

void soap_compute_atom_range(const std::int32_t* numbers, std::int64_t begin, std::int64_t end,
                             const SoapOptions& o, bool inner_average, bool outer_average,
                             const NeighborList& list, double* out, CancelLatch& latch, SoapRangeMode mode,
                             const SoapBasisTables& tables) {
    const std::int64_t count = end - begin;
    const std::size_t n_atoms = static_cast<std::size_t>(count);
    SoapWorkspace& thread_ws = soap_thread_workspace();
    // Constructed on every call, though only kSoapWholeCall works in it.
    SoapWorkspace fresh_ws;
    const bool fresh = mode.fresh_workspace;
    SoapWorkspace& ws = fresh ? fresh_ws : thread_ws;

    ws.atom_species.resize(n_atoms);
    for (std::size_t k = 0; k < n_atoms; ++k) {
        const auto it = tables.species_index.find(numbers[begin + static_cast<std::int64_t>(k)]);
        if (it == tables.species_index.end())
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        ws.atom_species[k] = it->second;
    }

    resize_soap_workspace(ws, o, outer_average);
    // The thread workspace's caches are refreshed in both modes; in fresh mode the fresh workspace
    // is refreshed too, since ws refers to it.
    refresh_soap_radial_caches(thread_ws, o, tables, inner_average);
    if (fresh) refresh_soap_radial_caches(fresh_ws, o, tables, inner_average);

    const std::int64_t features = soap_feature_count(o);
    const std::size_t f = static_cast<std::size_t>(features);
    const std::int32_t l_count = o.l_max + 1;
    SoapExpansionInput input;
    input.list = &list;
    input.options = &o;
    input.tables = &tables;
    input.atom_species = ws.atom_species.data();
    input.first_atom = begin;
    input.channels = soap_channel_count(o);
    input.inner_average = inner_average;
    input.latch = &latch;

    auto cancelled = [&] { return latch.poll(); };
    // An average over no atoms is a zero row, not 0 x (1/0).
    const double inverse = count > 0 ? 1.0 / static_cast<double>(count) : 0.0;

    if (inner_average) {
        std::vector<double>& sum = ws.average_sum;
        // Sized like one centre's coefficients; soap_expand_centre overwrites ws.coefficients for
        // each atom, which is then added in atom order.
        sum.assign(ws.coefficients.size(), 0.0);
        for (std::int64_t a = begin; a < end; ++a) {
            if (cancelled()) continue;
            soap_expand_centre(input, a, ws);
            for (std::size_t v = 0; v < sum.size(); ++v) sum[v] += ws.coefficients[v];
        }
        // Without raising, a cancelled range still writes the spectrum of a partial sum; the batch
        // loop's final poll throws afterwards.
        if (mode.raises_cancelled_error && cancelled()) throw CancelledError();
        if (count > 0)
            for (double& v : sum) v *= inverse;
        soap_power_spectrum(l_count, o, tables, features, sum.data(), out, ws.species_sum);
    } else if (outer_average) {
        if (count == 0) {
            std::fill(out, out + f, 0.0);
        } else {
            std::vector<double>& acc = ws.average_sum;
            acc.assign(f, 0.0);
            for (std::int64_t a = begin; a < end; ++a) {
                if (cancelled()) continue;
                soap_expand_centre(input, a, ws);
                soap_power_spectrum(l_count, o, tables, features, ws.coefficients.data(),
                                    ws.spectrum_row.data(), ws.species_sum);
                for (std::size_t v = 0; v < f; ++v) acc[v] += ws.spectrum_row[v];
            }
            if (mode.raises_cancelled_error && cancelled()) throw CancelledError();
            // Both give the mean but round differently: acc / count rounds once, while acc x
            // (1/count) rounds twice, so results may differ in the last bit.
            if (mode.divides_outer_average) {
                const double divisor = static_cast<double>(count);
                for (std::size_t v = 0; v < f; ++v) out[v] = acc[v] / divisor;
            } else {
                for (std::size_t v = 0; v < f; ++v) out[v] = acc[v] * inverse;
            }
        }
    } else {
        for (std::int64_t a = begin; a < end; ++a) {
            if (cancelled()) continue;
            soap_expand_centre(input, a, ws);
            // In batch mode begin is 0 and out already points at the structure's first row.
            soap_power_spectrum(l_count, o, tables, features, ws.coefficients.data(),
                                out + static_cast<std::size_t>(a - begin) * f, ws.species_sum);
        }
    }
    if (mode.raises_cancelled_error && cancelled()) throw CancelledError();
}

std::vector<std::int64_t> SoapCalculator::result_shape(const StructureBatch& b, bool inner_average,
                                                       bool outer_average) const {
    const std::int64_t features = soap_feature_count(options_);
    const bool averaging = inner_average || outer_average;
    // For example, structures of 5 and 3 atoms give 2 averaged rows instead of 8.
    return {averaging ? b.n_structures : b.n_atoms, features};
}

void SoapCalculator::compute(const StructureBatch& b, double* out, const ControlPtr& control,
                             bool inner_average, bool outer_average) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed()) throw std::runtime_error("SOAP calculator is closed");
    validate_structure_batch(b);
    validate_batch_species(b, options_.species);
    // Checked on every call, since the constructor does not check the options.
    check_soap_options(options_);
    control->reset(b.n_structures);

    const SoapBasisTables tables = build_soap_basis_tables(options_);
    const double cutoff = soap_neighbor_cutoff(options_);
    const bool averaging = inner_average || outer_average;
    const std::size_t f = static_cast<std::size_t>(soap_feature_count(options_));
    // Other calls may cancel and reset a shared control at any time: the
    // first cancellation seen decides every skip and the final throw.
    CancelLatch latch(control);

    if (b.n_structures == 1) {
        NeighborList list;
        build_batch_neighbor_list(list, b, control,
                                  neighbor_search(cutoff, pair_fill_for_threads(options_.num_threads)));
        soap_compute_atom_range(b.numbers, b.offsets[0], b.offsets[1], options_, inner_average,
                                outer_average, list, out, latch, kSoapWholeCall, tables);
        // A cancellation seen after the range still throws before the progress advances.
        if (latch.poll()) throw CancelledError();
        control->advance();
        return;
    }
    for (std::int64_t s = 0; s < b.n_structures; ++s) {
        if (latch.poll()) continue;
        std::int64_t local_offsets[2];
        const StructureBatch view = single_structure_view(b, s, local_offsets);
        NeighborList list;
        // Per-structure searches always use a single pass, whatever num_threads says.
        build_batch_neighbor_list(list, view, control, neighbor_search(cutoff, PairFill::single_pass));
        // Averaged output has one row per structure index; otherwise rows start at the structure's
        // first batch atom.
        const std::size_t row = static_cast<std::size_t>(averaging ? s : b.offsets[s]);
        soap_compute_atom_range(view.numbers, 0, view.n_atoms, options_, inner_average, outer_average, list,
                                out + row * f, latch, kSoapBatchStructure, tables);
        control->advance();
    }
    if (latch.poll()) throw CancelledError();
}

}  // namespace nimbrel
