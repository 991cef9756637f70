#include <pybind11/pybind11.h>

#include <memory>

#include "core/compute_control.hpp"
#include "module/bindings.hpp"

namespace nimbrel::binding {

Members bind_cancelled_error(py::module_& m, const char* name) {
    // Created once per process; its translator goes to the front of the list,
    // so a CancelledError never surfaces as the RuntimeError of its base.
    py::register_exception<CancelledError>(m, name, PyExc_Exception);
    return {};
}

Members bind_compute_control(py::module_& m, const char* name) {
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>> cls(m, name);
    return [cls]() mutable {
        cls.def(py::init<>())
            .def("cancel", &ComputeControl::cancel)
            .def("cancelled", &ComputeControl::cancelled)
            .def("completed", &ComputeControl::completed)
            .def("total", &ComputeControl::total)
            .def("reset", &ComputeControl::reset);
    };
}

}  // namespace nimbrel::binding
