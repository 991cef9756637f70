#include <pybind11/pybind11.h>

#include <memory>

#include "core/compute_control.hpp"
#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_control(py::module_& m) {
    // Created once per process; its translator goes to the front of the list,
    // so a CancelledError never surfaces as the RuntimeError of its base.
    py::register_exception<CancelledError>(m, "CancelledError", PyExc_Exception);

    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", &ComputeControl::reset);
}

}  // namespace nimbrel::binding
