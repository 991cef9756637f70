#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_acsf_calculator(py::module_&) {}
void bind_acsf_options(py::module_&) {}

}  // namespace nimbrel::binding
