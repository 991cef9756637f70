#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_matrix_functions(py::module_&) {}

}  // namespace nimbrel::binding
