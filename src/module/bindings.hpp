#pragma once
// One binding function per family, defined in that family's binding file and
// called by the module body in the order of the module namespace.
#include <pybind11/pybind11.h>

namespace nimbrel::binding {

namespace py = pybind11;

void bind_control(py::module_& m);                  // CancelledError, ComputeControl
void bind_build_neighbor_graph(py::module_& m);
void bind_matrix_functions(py::module_& m);         // compute_coulomb_matrix, compute_matrix
void bind_mbtr_function(py::module_& m);            // compute_mbtr
void bind_ead_function(py::module_& m);             // compute_ead
void bind_soap_calculator(py::module_& m);
void bind_acsf_calculator(py::module_& m);
void bind_nep_calculator(py::module_& m);
void bind_soap_options(py::module_& m);
void bind_acsf_options(py::module_& m);
void bind_nep_options(py::module_& m);

}  // namespace nimbrel::binding
