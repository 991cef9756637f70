/*
 * Exposes the QUORL-MLFF calculator and its options to a Python module through the shared binding
 * templates. Each function returns the Members produced by those templates. The calculator binding
 * adds one read-only radial_counts property by passing a QuorlProperties functor.
 */
#include "calculators/quorl_mlff/quorl_mlff_calculator.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

// Functor handed to bind_calculator_class to add the calculator-specific properties. The lambda
// returns the counts as a std::vector<std::int32_t> by value, so Python gets its own list rather
// than a view into the calculator.
struct QuorlProperties {
    void operator()(CalculatorClass<QUORLMlffCalculator>& cls) const {
        cls.def_property_readonly(
            "radial_counts",
            [](const QUORLMlffCalculator& c) -> std::vector<std::int32_t> { return c.radial_counts(); });
    }
};

}  // namespace

Members bind_quorl_mlff_calculator(py::module_& m, const char* name) {
    // "QUORL-MLFF" is the display string passed alongside the class name. QuorlProperties{} takes
    // the place that other calculators fill with NoExtraProperties().
    return bind_calculator_class<QUORLMlffCalculator, QUORLMlffOptions>(m, name, "QUORL-MLFF",
                                                                        QuorlProperties{});
}

Members bind_quorl_mlff_options(py::module_& m, const char* name) {
    // Each field pairs a Python attribute name with the option member of the same name. An option
    // left out of this list has no attribute on the Python class.
    return bind_options_class<QUORLMlffOptions>(
        m, name, field("species", &QUORLMlffOptions::species), field("r_cut", &QUORLMlffOptions::r_cut),
        field("n_radial", &QUORLMlffOptions::n_radial), field("l_max", &QUORLMlffOptions::l_max),
        field("cutoff_function", &QUORLMlffOptions::cutoff_function),
        field("include_radial", &QUORLMlffOptions::include_radial),
        field("include_angular", &QUORLMlffOptions::include_angular),
        field("normalize_radial", &QUORLMlffOptions::normalize_radial),
        field("normalize_angular", &QUORLMlffOptions::normalize_angular),
        field("super_vector", &QUORLMlffOptions::super_vector),
        field("radial_weight", &QUORLMlffOptions::radial_weight),
        field("angular_weight", &QUORLMlffOptions::angular_weight),
        field("exclude_self_interaction", &QUORLMlffOptions::exclude_self_interaction),
        field("num_threads", &QUORLMlffOptions::num_threads));
}

}  // namespace nimbrel::binding
