#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

namespace py = pybind11;
using namespace nimbrel::binding;

// The namespace order is part of the interface: exception, control, module
// functions, calculator classes, options classes.
PYBIND11_MODULE(_nimbrel_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Nimbrel periodic SOAP and ACSF CPU descriptors";
    bind_control(m);
    // module functions
    bind_build_neighbor_graph(m);
    bind_matrix_functions(m);
    bind_mbtr_function(m);
    bind_ead_function(m);
    // calculator classes
    bind_soap_calculator(m);
    bind_acsf_calculator(m);
    bind_nep_calculator(m);
    // options classes
    bind_soap_options(m);
    bind_acsf_options(m);
    bind_nep_options(m);
}
