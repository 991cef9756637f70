/*
 * Registers one batch function whose fourteen arguments are packed into an MbtrParameters for
 * mbtr_shape and compute_mbtr. The packing runs twice: once while the shape is sized under the
 * interpreter lock, and again inside the work lambda once the lock is released. The species vector
 * both lambdas read is the one converted for the call, and the work runs before the call returns,
 * so the reference stays valid.
 */
#include <cstdint>
#include <vector>

#include "functions/mbtr/mbtr.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

using Species = const std::vector<std::int32_t>&;

// Its parameter order must match the type list given to def_batch_function and the py::arg order
// below, because both lambdas forward their arguments positionally.
MbtrParameters mbtr_parameters(Species species, std::int32_t geometry, std::int32_t weighting,
                               std::int32_t normalization, double grid_min, double grid_max,
                               double grid_sigma, std::int32_t grid_n, bool normalize_gaussians,
                               double scale, double threshold, double r_cut, double sharpness, bool local) {
    // Each field is set by name, so the order of these assignments does not matter.
    MbtrParameters p;
    p.species = species;
    p.geometry = geometry;
    p.weighting = weighting;
    p.normalization = normalization;
    p.grid_min = grid_min;
    p.grid_max = grid_max;
    p.grid_sigma = grid_sigma;
    p.grid_n = grid_n;
    p.normalize_gaussians = normalize_gaussians;
    p.scale = scale;
    p.threshold = threshold;
    p.r_cut = r_cut;
    p.sharpness = sharpness;
    p.local = local;
    return p;
}

}  // namespace

Members bind_compute_mbtr(py::module_& m, const char* name) {
    // species has no default and must be given. With the five arrays and fourteen parameters ahead
    // of it, control=None is appended by def_batch_function as the twentieth positional argument.
    def_batch_function<Species, std::int32_t, std::int32_t, std::int32_t, double, double, double,
                       std::int32_t, bool, double, double, double, double, bool>(
        m, name,
        [](const StructureBatch& b, Species species, std::int32_t geometry, std::int32_t weighting,
           std::int32_t normalization, double grid_min, double grid_max, double grid_sigma,
           std::int32_t grid_n, bool normalize_gaussians, double scale, double threshold, double r_cut,
           double sharpness, bool local) {
            // Only the shape is needed here, and it is computed with the lock held before any
            // result memory exists.
            return mbtr_shape(b, mbtr_parameters(species, geometry, weighting, normalization, grid_min,
                                                 grid_max, grid_sigma, grid_n, normalize_gaussians, scale,
                                                 threshold, r_cut, sharpness, local));
        },
        [](const StructureBatch& b, Species species, std::int32_t geometry, std::int32_t weighting,
           std::int32_t normalization, double grid_min, double grid_max, double grid_sigma,
           std::int32_t grid_n, bool normalize_gaussians, double scale, double threshold, double r_cut,
           double sharpness, bool local, double* out, const ControlPtr& control) {
            // compute_mbtr receives the shared control pointer itself rather than a dereferenced
            // object.
            compute_mbtr(
                b,
                mbtr_parameters(species, geometry, weighting, normalization, grid_min, grid_max, grid_sigma,
                                grid_n, normalize_gaussians, scale, threshold, r_cut, sharpness, local),
                out, control);
        },
        py::arg("species"), py::arg("geometry") = 1, py::arg("weighting") = 1, py::arg("normalization") = 0,
        py::arg("grid_min") = 0.0, py::arg("grid_max") = 6.0, py::arg("grid_sigma") = 0.1,
        py::arg("grid_n") = 50, py::arg("normalize_gaussians") = true, py::arg("scale") = 0.5,
        py::arg("threshold") = 0.001, py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0,
        py::arg("local") = false);
    return {};
}

}  // namespace nimbrel::binding
