// The overlap test of the suppressions, between one candidate and many kept boxes at once.
//
// Kept boxes lie side by side: their corners put in order, lo0 <= hi0 and lo1 <= hi1, and their areas, each in a
// column of its own. A kept box suppresses the candidate when their intersection is not empty on either axis, both
// areas are above zero and inter > t * ((area A + area B) - inter), in float32 and in that order, every comparison an
// ordered one. A NaN anywhere suppresses nothing.
#pragma once

#include <cstddef>

namespace kivra {

struct BoxColumns {
  float* lo0;
  float* hi0;
  float* lo1;
  float* hi1;
  float* area;
};

struct OrderedCorners {
  float lo0, hi0, lo1, hi1, area;
};

// Whether any of the first `count` kept boxes suppresses the candidate at threshold t.
bool any_box_suppresses(const BoxColumns& kept, size_t count, const OrderedCorners& candidate, float threshold);

}  // namespace kivra
