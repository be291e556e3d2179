// The overlap test that every suppression op shares, and the greedy selection built on it.
//
// B suppresses A when inter > t * ((area A + area B) - inter): their IoU exceeds t, written without a division. Corners
// may come in either order. Boxes that only touch, or that have no area, never suppress and are never suppressed, and
// every comparison is an ordered one, so a NaN anywhere suppresses nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace kivra::detection {

// minNum and maxNum: a NaN gives way to the other operand, and -0 is below +0.
inline float min_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a < b) return a;
  if (b < a) return b;
  return std::signbit(a) ? a : b;
}

inline float max_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a > b) return a;
  if (b > a) return b;
  return std::signbit(a) ? b : a;
}

// A box with its corners put in order, and its area.
struct OrderedBox {
  float lo0, hi0, lo1, hi1, area;
};

inline OrderedBox ordered_box(const float* corners) {
  OrderedBox box{min_num(corners[0], corners[2]), max_num(corners[0], corners[2]), min_num(corners[1], corners[3]),
                 max_num(corners[1], corners[3]), 0.0f};
  box.area = (box.hi0 - box.lo0) * (box.hi1 - box.lo1);
  return box;
}

inline bool suppresses(const OrderedBox& kept, const OrderedBox& candidate, float threshold) {
  const float lo0 = max_num(candidate.lo0, kept.lo0), hi0 = min_num(candidate.hi0, kept.hi0);
  if (lo0 >= hi0) return false;
  const float lo1 = max_num(candidate.lo1, kept.lo1), hi1 = min_num(candidate.hi1, kept.hi1);
  if (lo1 >= hi1) return false;
  if (candidate.area <= 0.0f || kept.area <= 0.0f) return false;
  const float inter = (hi0 - lo0) * (hi1 - lo1);
  return inter > threshold * ((candidate.area + kept.area) - inter);
}

}  // namespace kivra::detection
