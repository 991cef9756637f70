#pragma once
// Every mathematical constant of the kernels, in one place. Results are
// compared to the last bit, so these literals never change (kSqrtHalf and
// kPiToThreeHalves are one unit in the last place below the nearest double,
// and stay so) and a kernel uses them rather than forming a value from others.

namespace nimbrel {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kSqrtPi = 1.7724538509055159;
// 2 sqrt(pi), one unit in the last place above the nearest double: the
// QUORL-MLFF radial block has always been divided by this literal.
inline constexpr double kTwoSqrtPi = 3.544907701811032;
inline constexpr double kPiToThreeHalves = 5.568327996831707;  // pi^(3/2)
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kSqrtTwoPi = 2.5066282746310002;
// LODE's potential factors take pi^(3/2) as the nearest double, one unit in
// the last place above kPiToThreeHalves.
inline constexpr double kLodePiToThreeHalves = 5.568327996831708;
inline constexpr double kFourSqrtPi = 7.0898154036220635;
inline constexpr double kSqrtHalfPi = 1.2533141373155001;  // sqrt(pi / 2)
inline constexpr double kEulerGamma = 0.5772156649015329;
inline constexpr double kSqrtHalf = 0.7071067811865475;
// The constant real spherical harmonic Y_00 = 1 / (2 sqrt(pi)).
inline constexpr double kY00 = 0.28209479177387814;

}  // namespace nimbrel
