/*
 * Maps an element symbol to its atomic number by a linear search of a fixed table of the 94
 * symbols from H to Pu, in atomic-number order.
 */
#include "core/elements.hpp"

namespace nimbrel {

namespace {

constexpr const char* kElementSymbols[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};
// Counted from the array itself, so the static_assert below catches a symbol added or dropped.
constexpr std::int32_t kElementCount = sizeof(kElementSymbols) / sizeof(kElementSymbols[0]);
static_assert(kElementCount == 94, "the element table runs from H to Pu");

}  // namespace

std::int32_t atomic_number_of_symbol(const std::string& symbol) {
    for (std::int32_t i = 0; i < kElementCount; ++i) {
        // The table starts at H, so position i holds element i + 1: "C" is found at i = 5 and
        // gives 6.
        if (symbol == kElementSymbols[i]) return i + 1;
    }
    return 0;
}

}  // namespace nimbrel
