#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_build_neighbor_graph(py::module_&) {}

}  // namespace nimbrel::binding
