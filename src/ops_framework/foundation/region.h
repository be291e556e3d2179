// A region is a box of elements in any layout, of any rank up to kMaxAxes: all of a tensor, a part of one, or plain
// memory. A tensor converts to its four-dimensional region, and a region yields others over the same elements:
//
//   copy(Region(out).window(corner, sizes_of(in)), in);     // concatenation, padding
//   copy(out, Region(in).window(corner, sizes, {1, 2, 2, 1}));  // a strided slice
//   copy(out, Region(in).transposed({0, 2, 1, 3}));
//   copy(Region::all_axes(out), Region::all_axes(in).transposed({4, 0, 3, 1, 2}));  // five axes
//
// A region never reaches outside the one that it was made from: asking for that throws, which fails the execution.
// Where an op owes a particular status, it asks `contains` first. Numbers given for each axis must have the region's
// rank, except that an empty corner, `{}`, is the origin.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "tensors/tensor_map.h"

namespace kivra {

// A run of a coordinate's bits, and the elements that one step of it moves in memory (which may be 0 or negative).
struct BitField {
  int bits = 0;
  ptrdiff_t stride = 0;
};

// How one axis of data that is stored in an order of its own finds its elements: its coordinates' bits, from the lowest
// up, in at most four fields; the last field takes the bits that are left. {{1, 64}, {4, 1}, {0, 16}} puts channel
// 32k + 2j + p at element 64p + j + 16k.
class AxisSplit {
 public:
  static constexpr size_t kMaxFields = 4;

  AxisSplit(ptrdiff_t stride) : AxisSplit({BitField{0, stride}}) {}
  AxisSplit(std::initializer_list<BitField> fields);

  // The map of the axis, with strides in bytes.
  AxisMap map(size_t element_bytes) const;

 private:
  std::array<BitField, kMaxFields> fields_{};
  size_t count_ = 0;
};

class Region {
 public:
  static constexpr Index4 kUnitSteps{1, 1, 1, 1};

  Region(const AddressMap& map, const IndexN& sizes) : map_(map), sizes_(sizes) {}

  // The elements of a tensor as four axes, without its padding. A shape tensor has none, and throws.
  Region(const Tensor& tensor);

  // A flat tensor with one axis for each of its dimensions, and a tensor of any other layout as four.
  static Region all_axes(const Tensor& tensor);

  // Everything that a tensor has allocated, its padding included.
  static Region with_padding(const Tensor& tensor);

  // A flat tensor of any rank as 1 x (the dimensions before `axis`) x (that one) x (those after it).
  static Region around_axis(const Tensor& tensor, size_t axis);

  // Plain memory in row-major order.
  static Region dense(const void* data, size_t element_bytes, const IndexN& sizes) {
    return {AddressMap::dense(data, element_bytes, sizes), sizes};
  }

  // Memory in an order of its own: axis i of `sizes` splits as splits[i] says.
  static Region laid_out(const void* data, size_t element_bytes, const IndexN& sizes,
                         std::span<const AxisSplit> splits);
  // The same over the buffer of a flat tensor. Throws unless every element lies inside it.
  static Region laid_out(const Tensor& tensor, const IndexN& sizes, std::span<const AxisSplit> splits);

  const AddressMap& map() const { return map_; }
  const IndexN& sizes() const { return sizes_; }
  size_t rank() const { return sizes_.rank(); }
  size_t element_bytes() const { return map_.element_bytes; }

  // Whether the elements lie in row-major order without gaps.
  bool is_dense() const;

  // Whether the rest of every block that holds an element is the region's own padding, which may be overwritten.
  bool owns_whole_blocks() const { return owns_whole_blocks_; }

  // The box of `sizes` whose element i is `corner + i * steps` of this one. Steps may be zero or negative.
  Region window(const IndexN& corner, const IndexN& sizes) const { return window(corner, sizes, unit_steps()); }
  Region window(const IndexN& corner, const IndexN& sizes, const IndexN& steps) const;
  bool contains(const IndexN& corner, const IndexN& sizes) const { return contains(corner, sizes, unit_steps()); }
  bool contains(const IndexN& corner, const IndexN& sizes, const IndexN& steps) const;

  // The window that keeps all of every axis but one.
  Region slab(size_t axis, ptrdiff_t first, ptrdiff_t count) const {
    return window(IndexN::filled(rank(), 0).with(axis, first), sizes_.with(axis, count));
  }

  // Repeats the axes of size 1 to make up `sizes`.
  Region broadcast_to(const IndexN& sizes) const;
  bool broadcasts_to(const IndexN& sizes) const;

  // Axis i of the result is axis order[i] of this region.
  Region transposed(const IndexN& order) const;

  // The elements of a dense region under other sizes, of any rank.
  Region reshaped(const IndexN& sizes) const;

  // The bytes of the elements as elements of their own, lowest first as this machine stores them: along `axis`,
  // coordinate i * element_bytes() + k is byte k of element i. Throws unless the axis is plain and steps forwards
  // by one.
  Region bytes_along(size_t axis) const;

 private:
  IndexN unit_steps() const { return IndexN::filled(rank(), 1); }
  IndexN origin_if_empty(const IndexN& corner) const;
  void expect_rank(const IndexN& numbers) const;

  AddressMap map_;
  IndexN sizes_;
  bool owns_whole_blocks_ = false;
};

// A tensor as four axes; one of lower rank has its missing trailing sizes taken as 1.
inline Region four_axes(const Tensor& tensor) {
  if (tensor.rank() >= Index4::kAxes) return Region(tensor);
  IndexN sizes = IndexN::filled(Index4::kAxes, 1);
  for (size_t k = 0; k < tensor.rank(); ++k) sizes[k] = tensor.dim(k);
  return Region::all_axes(tensor).reshaped(sizes);
}

}  // namespace kivra
