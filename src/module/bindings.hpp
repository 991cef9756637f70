#pragma once
// The module namespace: one binder per attribute, defined in its family's
// binding file, and the table that fixes the order in which the module body
// defines them. This table is the one place the order is written (the
// module tests read it).
//
// A new family writes src/module/<family>_binding.cpp with one binder per
// name (bind_calculator_class, bind_options_class or def_batch_function of
// protocol.hpp), declares the binders below and puts each in its slot.
#include <pybind11/pybind11.h>

#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace py = pybind11;

// Creates the attribute `name` of the module and returns what the second
// phase adds to it (see Members).
using Binder = Members (*)(py::module_& m, const char* name);

Members bind_cancelled_error(py::module_& m, const char* name);
Members bind_compute_control(py::module_& m, const char* name);
Members bind_build_neighbor_graph(py::module_& m, const char* name);
Members bind_compute_coulomb_matrix(py::module_& m, const char* name);
Members bind_compute_matrix(py::module_& m, const char* name);
Members bind_compute_mbtr(py::module_& m, const char* name);
Members bind_compute_ead(py::module_& m, const char* name);
Members bind_compute_pyxtal(py::module_& m, const char* name);
Members bind_compute_featomic_atomic_composition(py::module_& m, const char* name);
Members bind_compute_featomic_sorted_distances(py::module_& m, const char* name);
Members bind_compute_featomic_neighbor_list(py::module_& m, const char* name);
Members bind_compute_featomic_spherical(py::module_& m, const char* name);
Members bind_compute_featomic_spherical_by_pair(py::module_& m, const char* name);
Members bind_soap_calculator(py::module_& m, const char* name);
Members bind_acsf_calculator(py::module_& m, const char* name);
Members bind_quorl_mlff_calculator(py::module_& m, const char* name);
Members bind_mtp_calculator(py::module_& m, const char* name);
Members bind_nep_calculator(py::module_& m, const char* name);
Members bind_soap_turbo_calculator(py::module_& m, const char* name);
Members bind_soap_options(py::module_& m, const char* name);
Members bind_quorl_mlff_options(py::module_& m, const char* name);
Members bind_acsf_options(py::module_& m, const char* name);
Members bind_mtp_options(py::module_& m, const char* name);
Members bind_nep_options(py::module_& m, const char* name);
Members bind_soap_turbo_options(py::module_& m, const char* name);

struct NamespaceSlot {
    const char* name;
    Binder bind;
};

// In definition order: the exception, the control, the module functions, the
// calculator classes, the options classes.
inline constexpr NamespaceSlot kModuleNamespace[] = {
    {"CancelledError", bind_cancelled_error},
    {"ComputeControl", bind_compute_control},
    {"build_neighbor_graph", bind_build_neighbor_graph},
    {"compute_coulomb_matrix", bind_compute_coulomb_matrix},
    {"compute_matrix", bind_compute_matrix},
    {"compute_mbtr", bind_compute_mbtr},
    {"compute_ead", bind_compute_ead},
    {"compute_pyxtal", bind_compute_pyxtal},
    {"compute_featomic_atomic_composition", bind_compute_featomic_atomic_composition},
    {"compute_featomic_sorted_distances", bind_compute_featomic_sorted_distances},
    {"compute_featomic_neighbor_list", bind_compute_featomic_neighbor_list},
    {"compute_featomic_spherical", bind_compute_featomic_spherical},
    {"compute_featomic_spherical_by_pair", bind_compute_featomic_spherical_by_pair},
    {"SoapCalculator", bind_soap_calculator},
    {"SoapTurboCalculator", bind_soap_turbo_calculator},
    {"AcsfCalculator", bind_acsf_calculator},
    {"QUORLMlffCalculator", bind_quorl_mlff_calculator},
    {"MtpCalculator", bind_mtp_calculator},
    {"NepCalculator", bind_nep_calculator},
    {"SoapOptions", bind_soap_options},
    {"QUORLMlffOptions", bind_quorl_mlff_options},
    {"SoapTurboOptions", bind_soap_turbo_options},
    {"AcsfOptions", bind_acsf_options},
    {"MtpOptions", bind_mtp_options},
    {"NepOptions", bind_nep_options},
};

}  // namespace nimbrel::binding
