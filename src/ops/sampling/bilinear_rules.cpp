#include "ops/sampling/bilinear_rules.h"

#include <algorithm>

namespace kivra {

uint32_t window_columns(const AxisRecord& width, uint32_t input_width) {
  const uint64_t last = width.outputs == 0 ? 0 : width.outputs - 1;
  const int64_t needed = int64_t{whole_part(width.position(last, 0))} + 2;
  // At least the first column, which every tap before it reads: a record whose positions fall as they go would
  // otherwise leave the earlier outputs' taps no column to land on.
  return static_cast<uint32_t>(std::clamp<int64_t>(needed, std::min<int64_t>(1, input_width), input_width));
}

}  // namespace kivra
