#include <pybind11/pybind11.h>

#include <vector>

#include "module/bindings.hpp"

namespace py = pybind11;
using namespace nimbrel::binding;

PYBIND11_MODULE(_nimbrel_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Nimbrel periodic SOAP and ACSF CPU descriptors";
    // First every attribute, in namespace order; then the members of the
    // classes, whose signatures can now name any class of the module.
    std::vector<Members> members;
    for (const NamespaceSlot& slot : kModuleNamespace) {
        if (Members more = slot.bind(m, slot.name)) members.push_back(std::move(more));
    }
    for (const Members& add : members) add();
}
