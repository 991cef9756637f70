#include "module/bindings.hpp"
#include "module/protocol.hpp"
#include "potentials/nep/nep_calculator.hpp"

namespace nimbrel::binding {

namespace {

// Getter of one field of the calculator's model.
template <class T>
auto model_field(T NepModel::*field) {
    return [field](const NepCalculator& c) { return c.model().*field; };
}

}  // namespace

Members bind_nep_calculator(py::module_& m, const char* name) {
    return bind_calculator_class<NepCalculator, NepOptions>(m, name, [](CalculatorClass<NepCalculator>& c) {
        c.def_property_readonly("model_path", model_field(&NepModel::model_path))
            .def_property_readonly("radial_cutoff", model_field(&NepModel::radial_cutoff))
            .def_property_readonly("angular_cutoff", model_field(&NepModel::angular_cutoff))
            .def_property_readonly("n_max_radial", model_field(&NepModel::n_max_radial))
            .def_property_readonly("n_max_angular", model_field(&NepModel::n_max_angular))
            .def_property_readonly("l_max", model_field(&NepModel::l_max));
    });
}

Members bind_nep_options(py::module_& m, const char* name) {
    return bind_options_class<NepOptions>(m, name, field("model_path", &NepOptions::model_path),
                                          field("num_threads", &NepOptions::num_threads));
}

}  // namespace nimbrel::binding
