// A region is a four-dimensional box of elements in any layout: all of a tensor, a part of one, or plain memory. A
// tensor converts to its region, and a region yields others over the same elements:
//
//   copy(Region(out).window(corner, sizes_of(in)), in);     // concatenation, padding
//   copy(out, Region(in).window(corner, sizes, {1, 2, 2, 1}));  // a strided slice
//   copy(out, Region(in).transposed({0, 2, 1, 3}));
//
// A region never reaches outside the one that it was made from: asking for that throws, which fails the execution.
// Where an op owes a particular status, it asks `contains` first.
#pragma once

#include <cstddef>

#include "tensors/tensor_map.h"

namespace kivra {

class Region {
 public:
  static constexpr Index4 kUnitSteps{1, 1, 1, 1};

  Region(const AddressMap& map, const Index4& sizes) : map_(map), sizes_(sizes) {}

  // The elements of a tensor, without its padding. A shape tensor has none, and throws.
  Region(const Tensor& tensor);

  // Everything that a tensor has allocated, its padding included.
  static Region with_padding(const Tensor& tensor);

  // A flat tensor of any rank as 1 x (the dimensions before `axis`) x (that one) x (those after it).
  static Region around_axis(const Tensor& tensor, size_t axis);

  // Plain memory in row-major order.
  static Region dense(const void* data, size_t element_bytes, const Index4& sizes) {
    return {AddressMap::dense(data, element_bytes, sizes), sizes};
  }

  const AddressMap& map() const { return map_; }
  const Index4& sizes() const { return sizes_; }
  size_t element_bytes() const { return map_.element_bytes; }

  // Whether the elements lie in row-major order without gaps.
  bool is_dense() const;

  // Whether the rest of every block that holds an element is the region's own padding, which may be overwritten.
  bool owns_whole_blocks() const { return owns_whole_blocks_; }

  // The box of `sizes` whose element i is `corner + i * steps` of this one. Steps may be zero or negative.
  Region window(const Index4& corner, const Index4& sizes, const Index4& steps = kUnitSteps) const;
  bool contains(const Index4& corner, const Index4& sizes, const Index4& steps = kUnitSteps) const;

  // The window that keeps all of every axis but one.
  Region slab(size_t axis, ptrdiff_t first, ptrdiff_t count) const {
    return window(Index4().with(axis, first), sizes_.with(axis, count));
  }

  // Repeats the axes of size 1 to make up `sizes`.
  Region broadcast_to(const Index4& sizes) const;
  bool broadcasts_to(const Index4& sizes) const;

  // Axis i of the result is axis order[i] of this region.
  Region transposed(const Index4& order) const;

  // The elements of a dense region under other sizes.
  Region reshaped(const Index4& sizes) const;

 private:
  AddressMap map_;
  Index4 sizes_;
  bool owns_whole_blocks_ = false;
};

}  // namespace kivra
