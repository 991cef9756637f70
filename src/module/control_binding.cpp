#include <pybind11/pybind11.h>

#include <memory>

#include "core/compute_control.hpp"
#include "module/bindings.hpp"

namespace nimbrel::binding {

void bind_control(py::module_& m) {
    // Created once per process; the translator goes ahead of the default
    // translation so a CancelledError never surfaces as RuntimeError.
    static py::exception<CancelledError> exc(m, "CancelledError", PyExc_Exception);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const CancelledError& e) {
            py::set_error(exc, e.what());
        }
    });

    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", &ComputeControl::reset);
}

}  // namespace nimbrel::binding
