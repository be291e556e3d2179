// Scratch memory for an op, whose size follows from its shapes and constants. It belongs to the op's plan
// (`compiled_op`, op_variants.h), so it is made when the graph is compiled and again after a patch, and no execution
// allocates:
//
//   struct KeptBoxes {
//     WorkArea<Box> boxes;
//   };
//
//   KeptBoxes plan_kept_boxes(Tensor& out, const Tensor& boxes, OsS slices) {
//     return {WorkArea<Box>(boxes.dim(kWidth), slices)};  // one part of that many boxes for each slice
//   }
//
//   GraphStatus keep_boxes(const KeptBoxes& plan, Tensor& out, const Tensor& boxes, OsS slice) {
//     const std::span<Box> scratch = plan.boxes.part(slice);
//     ...
//   }
//
// A planner that takes an `OsS` learns how many slices the op runs in. Slices run at once, so an area made for them has
// a part for each, which is the slice's own: `part(slice)` hands it out by the slice's index. An area made without
// slices has one part, which every slice sees whole; slices that use it must write apart from each other, as their
// `slice_range` does. The slices of an op that runs on several lists count within their own list, so such an op, which
// is told each slice's list, shares one area out itself. Parts start on 128-byte boundaries, so that two slices never
// write one cache line, and are zeroed when they are made; what an execution leaves in them, the next one finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "ops_framework/executable.h"

namespace kivra {
namespace detail {

class WorkBytes {
 public:
  static constexpr size_t kPartAlignment = 128;

  WorkBytes() = default;
  // Throws std::length_error if the parts do not fit in memory.
  WorkBytes(size_t part_bytes, uint32_t parts);

  // Throws std::out_of_range for a slice beyond the parts.
  std::span<std::byte> part(OsS slice) const;
  uint32_t parts() const { return parts_; }

 private:
  struct Free {
    void operator()(std::byte* bytes) const;
  };

  std::unique_ptr<std::byte[], Free> bytes_;
  size_t part_bytes_ = 0;
  size_t part_stride_ = 0;
  uint32_t parts_ = 0;
};

}  // namespace detail

template <typename T>
class WorkArea {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                "a work area holds plain items");
  static_assert(alignof(T) <= detail::WorkBytes::kPartAlignment);

 public:
  // No scratch at all.
  WorkArea() = default;
  // `items` for each slice of the op.
  WorkArea(size_t items, OsS slices) : WorkArea(items, slices.slice_count()) {}
  // One part of `items`, which all slices share.
  explicit WorkArea(size_t items) : WorkArea(items, 1u) {}

  std::span<T> part(OsS slice) const {
    const std::span<std::byte> bytes = bytes_.part(slice);
    return {reinterpret_cast<T*>(bytes.data()), items_};
  }

  size_t items_per_part() const { return items_; }
  uint32_t parts() const { return bytes_.parts(); }

 private:
  WorkArea(size_t items, uint32_t parts) : bytes_(checked_bytes(items), parts), items_(items) {}

  static size_t checked_bytes(size_t items);

  detail::WorkBytes bytes_;
  size_t items_ = 0;
};

template <typename T>
size_t WorkArea<T>::checked_bytes(size_t items) {
  if (items > SIZE_MAX / sizeof(T)) throw std::length_error("work area too large");
  return items * sizeof(T);
}

}  // namespace kivra
