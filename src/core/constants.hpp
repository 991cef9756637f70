#pragma once

namespace nimbrel {

// The double nearest pi; every kernel uses this one literal.
inline constexpr double kPi = 3.141592653589793;

}  // namespace nimbrel
