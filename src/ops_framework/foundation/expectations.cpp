/*
 * Checks sizes axis by axis, against fixed sizes or between tensors, and turns signed indices into
 * positions. The checks only read their tensors and answer with a bool or the clashing axis;
 * `take_sizes` alone changes one, and falls back on `has_dims` when the rank is not four.
 */
#include "ops_framework/foundation/expectations.h"

#include <array>

namespace kivra {

bool has_dims(const Tensor& tensor, const Index4& sizes) {
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    if (sizes[axis] != kAnySize && sizes[axis] != tensor.dim(axis)) return false;
  }
  // The loop compares four axes only, so a fifth would otherwise go unnoticed.
  return tensor.rank() <= Index4::kAxes;
}

bool same_dims_except(const Tensor& a, const Tensor& b, size_t axis) {
  for (size_t i = 0; i < a.rank(); ++i) {
    if (i != axis && a.dim(i) != b.dim(i)) return false;
  }
  // Without this, 2x3 would match 2x3x4, since the loop stops at the rank of `a`.
  return a.rank() == b.rank();
}

bool broadcasts_to(const Tensor& from, const Tensor& to) {
  // Ranges of unequal length are never equal, which is what refuses a different rank.
  return std::ranges::equal(from.dims(), to.dims(),
                            [](uint32_t has, uint32_t wanted) { return has == wanted || has == 1; });
}

std::optional<size_t> broadcast_clash(std::initializer_list<const Tensor*> operands) {
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    ptrdiff_t largest = 1;
    for (const Tensor* operand : operands) largest = std::max(largest, sizes_of(*operand)[axis]);
    for (const Tensor* operand : operands) {
      const ptrdiff_t size = sizes_of(*operand)[axis];
      if (size != largest && size != 1) return axis;
    }
  }
  return std::nullopt;
}

bool is_broadcast_of(const Tensor& out, std::initializer_list<const Tensor*> operands) {
  const Index4 sizes = sizes_of(out);
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    ptrdiff_t largest = 0;
    for (const Tensor* operand : operands) {
      const ptrdiff_t size = sizes_of(*operand)[axis];
      if (size != sizes[axis] && size != 1) return false;
      largest = std::max(largest, size);
    }
    // Operands that are all 1 pass the test above even where `out` has 8; the largest, 1, refuses
    // them here.
    if (largest != sizes[axis]) return false;
  }
  return out.rank() <= Index4::kAxes;
}

bool take_sizes(Tensor& out, const Index4& sizes) {
  if (out.rank() != Index4::kAxes) return has_dims(out, sizes);
  std::array<uint32_t, Index4::kAxes> dims;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    // Tested before the cast, which would turn -1 into 4294967295. So `kAnySize` is refused here,
    // though `has_dims` accepts it above.
    if (sizes[axis] < 0 || sizes[axis] > ptrdiff_t{UINT32_MAX}) return false;
    dims[axis] = static_cast<uint32_t>(sizes[axis]);
  }
  return out.set_dims(dims);
}

bool starts_at_block(const Tensor& tensor) {
  if (!tensor.layout().is_chunked()) return true;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    if (tensor.pad(axis) % tensor.layout().block[axis] != 0) return false;
  }
  return true;
}

bool same_encoding(const Tensor& a, const Tensor& b) {
  return a.dtype() == b.dtype() && a.interface().compare_eq(b.interface());
}

std::optional<size_t> resolve_axis(int64_t axis, size_t rank) {
  return resolve_index(axis, rank, NegativeIndices::FromEnd);
}

std::optional<size_t> resolve_index(int64_t index, size_t size, NegativeIndices negatives) {
  if (index < 0 && negatives == NegativeIndices::Refused) return std::nullopt;
  // Unsigned, so that the most negative index wraps instead of overflowing.
  const size_t resolved = static_cast<size_t>(index) + (index < 0 ? size : 0);
  // One comparison covers both ends: with size 4, -1 becomes 3, while -5 wraps to a huge value and
  // is refused.
  return resolved < size ? std::optional(resolved) : std::nullopt;
}

}  // namespace kivra
