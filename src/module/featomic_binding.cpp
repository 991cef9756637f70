/*
 * Binds the featomic-style functions to Python. Descriptors whose output size can be found first
 * go through def_batch_function, with a shape lambda and a fill lambda. The neighbour list and the
 * by-pair expansion instead fill a PairTable of unknown length. fill_table runs that work with the
 * interpreter lock released, then table_columns and table_offsets copy the flat rows into NumPy
 * arrays once the lock is back. Each binder returns an empty Members.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "functions/featomic/featomic_pairs.hpp"
#include "functions/featomic/featomic_spherical.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

// A radial_radius that is not positive (0.0, negative, NaN) selects the cutoff.
FeatomicParameters spherical_parameters(std::vector<std::int32_t> species, double cutoff,
                                        double density_width, std::int32_t max_radial,
                                        std::int32_t max_angular, double k_cutoff, std::int32_t exponent,
                                        double radial_radius, std::int32_t num_threads) {
    // Both lambdas of compute_featomic_spherical build their parameters here, so the shape and the
    // written values see the same settings.
    FeatomicParameters p;
    p.species = std::move(species);
    p.cutoff = cutoff;
    p.density_width = density_width;
    p.max_radial = max_radial;
    p.max_angular = max_angular;
    p.k_cutoff = k_cutoff;
    p.exponent = exponent;
    // Worked: the defaults radial_radius 0.0 and cutoff 6.0 give 6.0, while radial_radius 4.5
    // stays 4.5.
    p.radial_radius = radial_radius > 0.0 ? radial_radius : cutoff;
    p.num_threads = num_threads;
    return p;
}

using Species = std::vector<std::int32_t>;

// Values begin ... end - 1 of every row of the table as a [P, end - begin]
// array, created with the interpreter lock held.
py::array_t<double> table_columns(const PairTable& t, std::int64_t width, std::int64_t begin,
                                  std::int64_t end) {
    // Rows are stored flat, width values per pair, so 30 values of width 10 give 3 pairs.
    const std::int64_t pairs = static_cast<std::int64_t>(t.rows.size()) / width;
    py::array_t<double> out(
        std::vector<py::ssize_t>{static_cast<py::ssize_t>(pairs), static_cast<py::ssize_t>(end - begin)});
    double* data = out.mutable_data();
    // Output row p takes t.rows[p*width + begin .. p*width + end - 1]; with width 10, begin 4 and
    // end 10, each output row gets the last 6 values.
    for (std::int64_t p = 0; p < pairs; ++p)
        std::copy(t.rows.begin() + p * width + begin, t.rows.begin() + p * width + end,
                  data + p * (end - begin));
    return out;
}

// One entry per structure offset, copied unchanged.
py::array_t<std::int64_t> table_offsets(const PairTable& t) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(t.structure_offsets.size()));
    std::copy(t.structure_offsets.begin(), t.structure_offsets.end(), out.mutable_data());
    return out;
}

// The pair work runs with the lock released; the arrays are made after it.
template <class Work>
PairTable fill_table(ControlPtr control, Work&& work) {
    PairTable table;
    // Without a control from Python a fresh ComputeControl is made, so the work always receives a
    // non-null pointer.
    ControlPtr ctl = control ? std::move(control) : std::make_shared<ComputeControl>();
    // The lock is reacquired when release is destroyed on return, before the caller builds any
    // array from the table.
    py::gil_scoped_release release;
    work(table, ctl);
    return table;
}

}  // namespace

Members bind_compute_featomic_atomic_composition(py::module_& m, const char* name) {
    // Shape and fill both take the species and per_system, which defaults to true.
    def_batch_function<Species, bool>(
        m, name,
        [](const StructureBatch& b, const Species& species, bool per_system) {
            return featomic_atomic_composition_shape(b, species, per_system);
        },
        [](const StructureBatch& b, const Species& species, bool per_system, double* out,
           const ControlPtr& ctl) {
            compute_featomic_atomic_composition(b, species, per_system, out, ctl);
        },
        py::arg("species"), py::arg("per_system") = true);
    return {};
}

Members bind_compute_featomic_sorted_distances(py::module_& m, const char* name) {
    // The shape lambda ignores cutoff and num_threads, because the output size depends only on the
    // species, max_neighbors and separate_neighbor_types.
    def_batch_function<Species, double, std::int32_t, bool, std::int32_t>(
        m, name,
        [](const StructureBatch& b, const Species& species, double, std::int32_t max_neighbors,
           bool separate,
           std::int32_t) { return featomic_sorted_distances_shape(b, species, max_neighbors, separate); },
        [](const StructureBatch& b, const Species& species, double cutoff, std::int32_t max_neighbors,
           bool separate, std::int32_t num_threads, double* out, const ControlPtr& ctl) {
            compute_featomic_sorted_distances(b, species, cutoff, max_neighbors, separate, num_threads, out,
                                              ctl);
        },
        py::arg("species"), py::arg("cutoff"), py::arg("max_neighbors"),
        py::arg("separate_neighbor_types") = true, py::arg("num_threads") = 0);
    return {};
}

Members bind_compute_featomic_neighbor_list(py::module_& m, const char* name) {
    // The pair count is known only after the work has filled the table, so the result arrays are
    // built from the table afterwards.
    m.def(
        name,
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, double cutoff, bool full_neighbor_list,
           bool self_pairs, ControlPtr control) {
            // The batch is read from the arrays while the lock is still held; the work lambda
            // captures it by reference.
            const StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
            const PairTable t = fill_table(
                std::move(control), [&](PairTable& table, const ControlPtr& ctl) {
                    compute_featomic_neighbor_list(b, cutoff, full_neighbor_list, self_pairs, table, ctl);
                });
            // Returns the pairs as a [P, kPairRowWidth] array, together with the structure
            // offsets.
            return py::make_tuple(table_columns(t, kPairRowWidth, 0, kPairRowWidth), table_offsets(t));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("cutoff"), py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false,
        control_arg());
    return {};
}

Members bind_compute_featomic_spherical_by_pair(py::module_& m, const char* name) {
    m.def(
        name,
        [](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
           const Int32Array& pbc, const Int64Array& offsets, Species species, double cutoff,
           double density_width, std::int32_t max_radial, std::int32_t max_angular,
           std::int32_t num_threads, ControlPtr control) {
            const StructureBatch b = batch_from(numbers, positions, cells, pbc, offsets);
            // Built here rather than by spherical_parameters, so k_cutoff, exponent and
            // radial_radius are not set and keep the values FeatomicParameters starts with.
            FeatomicParameters p;
            p.species = std::move(species);
            p.cutoff = cutoff;
            p.density_width = density_width;
            p.max_radial = max_radial;
            p.max_angular = max_angular;
            p.num_threads = num_threads;
            const PairTable t = fill_table(std::move(control),
                                           [&](PairTable& table, const ControlPtr& ctl) {
                                               compute_featomic_spherical_by_pair(b, p, table, ctl);
                                           });
            // Checked by the work: the parameters passed, so the width fits.
            const std::int64_t width = featomic_by_pair_row_width(p);
            // Each row holds the kPairRowWidth pair fields followed by the expansion values. The
            // tuple gives the values, then the offsets, then the pair fields.
            return py::make_tuple(table_columns(t, width, kPairRowWidth, width), table_offsets(t),
                                  table_columns(t, width, 0, kPairRowWidth));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3,
        py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("num_threads") = 0, control_arg());
    return {};
}

Members bind_compute_featomic_spherical(py::module_& m, const char* name) {
    // kind goes beside the parameters to both the shape and the fill.
    def_batch_function<Species, double, double, std::int32_t, std::int32_t, std::int32_t, double,
                       std::int32_t, double, std::int32_t>(
        m, name,
        [](const StructureBatch& b, const Species& species, double cutoff, double density_width,
           std::int32_t max_radial, std::int32_t max_angular, std::int32_t kind, double k_cutoff,
           std::int32_t exponent, double radial_radius, std::int32_t num_threads) {
            const FeatomicParameters p = spherical_parameters(species, cutoff, density_width, max_radial,
                                                              max_angular, k_cutoff, exponent,
                                                              radial_radius, num_threads);
            return featomic_spherical_shape(b, p, kind);
        },
        [](const StructureBatch& b, const Species& species, double cutoff, double density_width,
           std::int32_t max_radial, std::int32_t max_angular, std::int32_t kind, double k_cutoff,
           std::int32_t exponent, double radial_radius, std::int32_t num_threads, double* out,
           const ControlPtr& control) {
            const FeatomicParameters p = spherical_parameters(species, cutoff, density_width, max_radial,
                                                              max_angular, k_cutoff, exponent,
                                                              radial_radius, num_threads);
            // The parameters are rebuilt from the same arguments as in the shape lambda, so the
            // values written match the shape returned above.
            compute_featomic_spherical_batch(b, p, kind, out, control);
        },
        py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3,
        py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("kind") = 0,
        py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1, py::arg("radial_radius") = 0.0,
        py::arg("num_threads") = 0);
    // An empty Members, as the function needs nothing more in the second phase.
    return {};
}

}  // namespace nimbrel::binding
