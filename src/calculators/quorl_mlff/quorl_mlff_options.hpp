#pragma once
#include <cstdint>
#include <vector>

namespace nimbrel {

enum class QUORLMlffCutoffFunction : std::int32_t {
    Cosine = 0,
    Cubic = 1,
    PolySwitch = 2,
    PolySwitchDamped = 3,
};

// Plain record; the calculator checks it once, at construction.
struct QUORLMlffOptions {
    std::vector<std::int32_t> species;
    double r_cut = 6.0;
    std::int32_t n_radial = 8;  // zeros searched per angular degree
    std::int32_t l_max = 4;
    std::int32_t cutoff_function = 0;  // QUORLMlffCutoffFunction
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;
    std::int32_t num_threads = 0;  // handed to the neighbour search only
};

// The construction checks before the radial basis, in their fixed order;
// invalid-argument errors.
void validate_quorl_mlff_options(const QUORLMlffOptions& options);

}  // namespace nimbrel
