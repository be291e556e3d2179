// The two ways in which a float16 reduction is told what to reduce.
//
// An axes list is a flat int32 tensor whose depth counts its entries; entries are read as unsigned, so a negative one,
// or one past the tensor's rank, names nothing, and a repeated one counts once. A plan is five counts (p0 .. p4): the
// flat input, in memory order, seen as p0 x p1 x p2 x p3 x p4 with p1 and p3 reduced and the output the contiguous p0 x
// p2 x p4 kept elements. Where p4 is not 1 the reduced counts are not the innermost, and p0 must be 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tensors/typed_tensor.h"

namespace kivra {

struct AxisSet {
  std::array<bool, 5> reduced = {};

  bool any() const {
    for (const bool flag : reduced) {
      if (flag) return true;
    }
    return false;
  }
  bool operator[](size_t axis) const { return reduced[axis]; }
};

// Entries from 0 to `axes - 1` count.
inline AxisSet read_axes(const FlatTensor<int32_t>& list, size_t axes) {
  AxisSet set;
  const size_t entries = std::min<size_t>(list.dim(3), list.element_count());
  for (size_t i = 0; i < entries; ++i) {
    const auto axis = static_cast<uint32_t>(list.data()[i]);
    if (axis < axes) set.reduced[axis] = true;
  }
  return set;
}

struct ReducePlan {
  size_t outer, first_reduced, middle, second_reduced, inner;  // p0 .. p4

  bool innermost_reduced() const { return inner == 1; }
  size_t reads() const { return outer * first_reduced * middle * second_reduced * inner; }
  size_t writes() const { return outer * middle * inner; }
  size_t reduced_count() const { return first_reduced * second_reduced; }
};

// Nothing for a plan of fewer than five counts, a negative count, one whose reduced counts are not innermost while
// p0 is not 1, or one of more elements than memory can hold: such a plan describes no view of the input.
inline std::optional<ReducePlan> read_plan(const FlatTensor<int32_t>& plan) {
  if (plan.element_count() < 5) return std::nullopt;
  const int32_t* p = plan.data();
  bool empty = false;
  for (size_t i = 0; i < 5; ++i) {
    if (p[i] < 0) return std::nullopt;
    empty |= p[i] == 0;
  }
  const auto count = [&](size_t i) { return static_cast<size_t>(p[i]); };
  if (p[4] != 1 && p[0] != 1) return std::nullopt;
  size_t elements = 1;
  for (size_t i = 0; i < 5 && !empty; ++i) {
    if (__builtin_mul_overflow(elements, count(i), &elements)) return std::nullopt;
  }
  return ReducePlan{count(0), count(1), count(2), count(3), count(4)};
}

}  // namespace kivra
