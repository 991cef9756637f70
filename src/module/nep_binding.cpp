#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_nep_calculator(py::module_&) {}
void bind_nep_options(py::module_&) {}

}  // namespace nimbrel::binding
