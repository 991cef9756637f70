#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_soap_calculator(py::module_&) {}
void bind_soap_options(py::module_&) {}

}  // namespace nimbrel::binding
