#pragma once
// What a thread keeps between Featomic-style calls: radial bases keyed by
// the parameters they were built from. Each thread sees only its own.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "functions/featomic/featomic_basis.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace nimbrel {

struct FeatomicBasisKey {
    bool set = false;
    std::int32_t max_radial = 0;
    std::int32_t max_angular = 0;
    double radius = 0.0;

    // A NaN radius never matches, so it always rebuilds.
    bool matches(const FeatomicParameters& p, double r) const {
        return set && max_radial == p.max_radial && max_angular == p.max_angular && radius == r;
    }
};

struct FeatomicBasisSet {
    FeatomicBasisKey key;
    std::vector<GtoRadialBasis> bases;
};

// LODE's radial integrals v_k[l * R + n] by the exact value of |k|, for the
// basis parameters of `key`.
struct LodeIntegralCache {
    FeatomicBasisKey key;
    std::unordered_map<double, std::vector<double>> values;
};

struct FeatomicThreadCache {
    FeatomicBasisSet expansion;  // radius: the cutoff
    FeatomicBasisSet lode;       // radius: radial_radius
    LodeIntegralCache lode_integrals;
};

FeatomicThreadCache& featomic_thread_cache();

// Brings `set` up to date for (max_radial, max_angular, radius). The key is
// recorded only once every basis is built; a failed build leaves the set
// empty and unkeyed, so the next call builds again.
const std::vector<GtoRadialBasis>& featomic_cached_bases(FeatomicBasisSet& set, const FeatomicParameters& p,
                                                         double radius);

}  // namespace nimbrel
