#include <cstdint>
#include <utility>
#include <vector>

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
    FeatomicParameters p;
    p.species = std::move(species);
    p.cutoff = cutoff;
    p.density_width = density_width;
    p.max_radial = max_radial;
    p.max_angular = max_angular;
    p.k_cutoff = k_cutoff;
    p.exponent = exponent;
    p.radial_radius = radial_radius > 0.0 ? radial_radius : cutoff;
    p.num_threads = num_threads;
    return p;
}

}  // namespace

Members bind_compute_featomic_spherical(py::module_& m, const char* name) {
    using Species = std::vector<std::int32_t>;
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
            compute_featomic_spherical_batch(b, p, kind, out, control);
        },
        py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3,
        py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("kind") = 0,
        py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1, py::arg("radial_radius") = 0.0,
        py::arg("num_threads") = 0);
    return {};
}

}  // namespace nimbrel::binding
