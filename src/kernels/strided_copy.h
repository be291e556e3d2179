// The one loop nest behind every copy and fill: up to one loop for each axis of a box, each with its own stride on
// either side.
//
// It recognises what the strides amount to (contiguous rows, a repeated element, rows woven together or taken apart)
// and moves whole vectors where it can. That is worked out once, so one plan can serve every block of a tensor.
//
// The two sides may share bytes, as when a graph places an output on its own input. Each contiguous row, or each
// element, then moves as memmove would move it; the rows move in no particular order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/index4.h"

namespace kivra {

// Strides are in bytes, and may be zero or negative.
struct StridedLoop {
  size_t count = 1;
  ptrdiff_t dst_stride = 0;
  ptrdiff_t src_stride = 0;
};

// Outermost first. Loops that are left out run once.
using StridedLoops = std::array<StridedLoop, kMaxAxes>;

// The bytes that one side of a copy touches, counted from its start.
struct StridedExtent {
  ptrdiff_t first = 0;
  ptrdiff_t end = 0;
};

// Copies elements of 1, 2, 4 or 8 bytes, at any alignment and in no particular order.
class StridedCopy {
 public:
  using Routine = void (*)(const StridedLoops& loops, std::byte* dst, const std::byte* src);

  StridedCopy(size_t element_bytes, const StridedLoops& loops);

  void operator()(void* dst, const void* src) const {
    auto* const to = static_cast<std::byte*>(dst);
    const auto* const from = static_cast<const std::byte*>(src);
    (overlap(to, from) ? mover_ : routine_)(loops_, to, from);
  }

 private:
  bool overlap(const std::byte* to, const std::byte* from) const {
    const auto at = [](const std::byte* start, ptrdiff_t offset) {
      return reinterpret_cast<uintptr_t>(start) + offset;
    };
    return at(to, dst_.first) < at(from, src_.end) && at(from, src_.first) < at(to, dst_.end);
  }

  StridedLoops loops_;
  Routine routine_;
  Routine mover_;  // for sides that share bytes
  StridedExtent dst_;
  StridedExtent src_;
};

inline void copy_strided(void* dst, const void* src, size_t element_bytes, const StridedLoops& loops) {
  StridedCopy(element_bytes, loops)(dst, src);
}

}  // namespace kivra
