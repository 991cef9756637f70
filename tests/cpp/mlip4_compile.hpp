#pragma once
// Test helper: an MLIP-4 basis compiled as a potential reader compiles it.
#include <algorithm>
#include <utility>
#include <vector>

#include "potentials/mtp/mlip4_basis.hpp"

namespace nimbrel::test_support {

// Registers the functions the way a potential reader does (sorted, without
// repeats) and compiles them.
inline NativeMtp4State compile(std::vector<Mlip4BasisFunction> functions, bool is_orth = false) {
    NativeMtp4State state;
    state.is_orth = is_orth;
    std::sort(functions.begin(), functions.end());
    functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
    state.basis_functions = std::move(functions);
    for (const Mlip4BasisFunction& f : state.basis_functions) get_or_compile_basis_entry(state, f);
    compile_mlip4_basis(state);
    return state;
}

}  // namespace nimbrel::test_support
