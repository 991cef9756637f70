#pragma once
#include <cstdint>
#include <string>

namespace nimbrel {

// Atomic number of an element symbol, H (1) to Pu (94), matched exactly and
// case-sensitively; 0 when `symbol` is not one of them.
std::int32_t atomic_number_of_symbol(const std::string& symbol);

}  // namespace nimbrel
