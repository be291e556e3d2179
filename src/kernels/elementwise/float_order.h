// The larger and the smaller of two floats. A NaN loses against any number, and +0 is greater than -0, which the C
// library's functions do not promise.
#pragma once

#include <cmath>

namespace kivra {

inline float max_number(float a, float b) { return b > a || std::isnan(a) || (a == b && std::signbit(a)) ? b : a; }

inline float min_number(float a, float b) { return b < a || std::isnan(a) || (a == b && std::signbit(b)) ? b : a; }

}  // namespace kivra
