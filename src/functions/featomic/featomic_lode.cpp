#include "functions/featomic/featomic_lode.hpp"

#include "core/checks.hpp"

namespace nimbrel {

void compute_featomic_lode(const StructureBatch&, const FeatomicParameters&,
                           const std::vector<std::int32_t>&, std::int64_t, double*, const ControlPtr&) {
    fail("LODE is not available in this build");
}

}  // namespace nimbrel
