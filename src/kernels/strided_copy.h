// The one loop nest behind every copy and fill: four loops, each with its own stride on either side.
//
// It recognises what the strides amount to (contiguous rows, a repeated element, rows woven together or taken apart)
// and moves whole vectors where it can. That is worked out once, so one plan can serve every block of a tensor.
#pragma once

#include <array>
#include <cstddef>

namespace kivra {

// Strides are in bytes, and may be zero or negative.
struct StridedLoop {
  size_t count = 1;
  ptrdiff_t dst_stride = 0;
  ptrdiff_t src_stride = 0;
};

// Outermost first. Loops that are left out run once.
using StridedLoops = std::array<StridedLoop, 4>;

// Copies elements of 1, 2, 4 or 8 bytes, at any alignment and in no particular order.
class StridedCopy {
 public:
  using Routine = void (*)(const StridedLoops& loops, std::byte* dst, const std::byte* src);

  StridedCopy(size_t element_bytes, const StridedLoops& loops);

  void operator()(void* dst, const void* src) const {
    routine_(loops_, static_cast<std::byte*>(dst), static_cast<const std::byte*>(src));
  }

 private:
  StridedLoops loops_;
  Routine routine_;
};

inline void copy_strided(void* dst, const void* src, size_t element_bytes, const StridedLoops& loops) {
  StridedCopy(element_bytes, loops)(dst, src);
}

}  // namespace kivra
