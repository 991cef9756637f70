#include "calculators/soap_turbo/soap_turbo_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "calculators/soap_turbo/soap_turbo_expansion.hpp"
#include "core/batch_chunks.hpp"
#include "core/checked.hpp"
#include "core/neighbor_list.hpp"

namespace nimbrel {

namespace {

// Row i of `out` from the coefficients of its centre.
void write_row(const SoapTurboTables& tables, const SoapTurboCompressionMatrix& map,
               const SoapTurboCoefficients& c, std::vector<double>& spectrum, double* row) {
    soap_turbo_power_spectrum(tables, c, spectrum.data());
    const std::int64_t rows = map.rows();
    double norm2 = 0.0;
    for (std::int64_t f = 0; f < rows; ++f) {
        double v = 0.0;
        for (std::int64_t e = map.row_offsets[f]; e < map.row_offsets[f + 1]; ++e)
            v += map.weights[e] * spectrum[static_cast<std::size_t>(map.sources[e])];
        row[f] = v;
        norm2 += v * v;
    }
    const double norm = std::sqrt(norm2);
    // An (almost) empty density keeps its raw values rather than noise blown
    // up to unit length.
    if (norm < 1e-5) return;
    for (std::int64_t f = 0; f < rows; ++f) row[f] = row[f] / norm;
}

}  // namespace

void soap_turbo_compute_batch(const StructureBatch& batch, const SoapTurboOptions& o, double* out,
                              const ControlPtr& control, SoapTurboWidths* widths) {
    check_soap_turbo_option_values(o);
    validate_batch_offsets(batch);
    validate_batch_species(batch, o.species);
    const SoapTurboCompressionMatrix map = build_soap_turbo_compression(o);
    // A calculator keeps the probe's outcome; a call without one probes anew.
    SoapTurboWidths fresh = SoapTurboWidths::undecided;
    SoapTurboWidths& decided = widths != nullptr ? *widths : fresh;
    if (decided == SoapTurboWidths::undecided) decided = probe_soap_turbo_widths(o);
    const bool sound = decided == SoapTurboWidths::finite;
    const std::int64_t width = soap_turbo_feature_count(o);
    if (map.rows() != width)
        throw std::logic_error("SOAPTurbo compression rows differ from the feature count");
    const std::int64_t n_values = checked_mul(batch.n_atoms, width);
    if (n_values > 0) std::fill(out, out + n_values, 0.0);
    if (batch.n_atoms == 0) return;
    if (control) control->reset(batch.n_structures);

    const SpeciesIndexMap index = build_species_index_map(o.species);
    std::vector<char> central(o.species.size(), o.central_species.empty() ? 1 : 0);
    for (std::int32_t z : o.central_species) central[static_cast<std::size_t>(index.at(z))] = 1;
    const SoapTurboTables tables = build_soap_turbo_tables(o);

    std::vector<std::int32_t> kind(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t a = 0; a < batch.n_atoms; ++a) kind[a] = index.at(batch.numbers[a]);
    const std::int64_t n_radial = tables.n_radial;
    std::vector<double> spectrum(static_cast<std::size_t>(
        checked_mul(checked_mul(n_radial, n_radial + 1) / 2, std::int64_t(o.l_max) + 1)));
    static const double kOrigin[3] = {0.0, 0.0, 0.0};

    CancelLatch latch(control);
    NeighborList list;
    const NeighborSearchParameters search = neighbor_search(o.rcut_hard,
                                                            pair_fill_for_threads(o.num_threads));
    search_in_chunks(list, batch, control, latch, search, [&](std::int64_t first, std::int64_t last) {
        // Widths that overflow are refused where the first row would be
        // formed: after the basis and every structure's search (the driver
        // searches the rest first), whose own refusals come first.
        if (!sound) refuse_soap_turbo_widths(decided);
        for (std::int64_t s = first; s < last; ++s) {
            if (latch.poll()) continue;
            SoapTurboCoefficients c(tables);
            for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
                const std::size_t k = static_cast<std::size_t>(kind[i]);
                if (!central[k]) continue;
                c.clear();
                soap_turbo_expand_neighbor(tables, k, kOrigin, true, 0.0, c);
                // A cutoff far beyond the cell gives one centre millions
                // of pairs: the latch is read along them too, and a
                // structure left unfinished does not count.
                for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
                    if (latch.poll_every(e - list.row_offsets[i])) break;
                    const std::int32_t j = list.neighbors[e];
                    const std::int32_t* shift = list.shifts.data() + 3 * e;
                    if (j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
                    const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
                    soap_turbo_expand_neighbor(tables, static_cast<std::size_t>(kind[j]),
                                               list.displacements.data() + 3 * e, false, r, c);
                }
                if (latch.seen()) break;
                if (o.basis == kSoapTurboPoly3Gauss) soap_turbo_add_gaussian_centre(tables, k, c);
                write_row(tables, map, c, spectrum, out + i * width);
            }
            if (latch.seen()) continue;
            if (control) control->advance();
        }
    });
    // A cancel that arrived during the last structure still ends the call.
    latch.poll();
    latch.throw_if_seen();
}

std::int64_t SoapTurboCalculator::feature_count() const {
    try {
        return soap_turbo_feature_count(options_);
    } catch (const std::overflow_error&) {
        return -1;
    }
}

std::vector<std::int64_t> SoapTurboCalculator::result_shape(const StructureBatch& batch) const {
    const std::int64_t width = soap_turbo_feature_count(options_);
    if (width >= 0) checked_mul(batch.n_atoms, width);
    return {batch.n_atoms, width};
}

void SoapTurboCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) {
    // Tested before the lock: a closed calculator fails at once even while
    // another call holds the mutex.
    if (closed()) throw std::runtime_error("SOAPTurbo calculator is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    soap_turbo_compute_batch(batch, options_, out, control, &widths_);
}

}  // namespace nimbrel
