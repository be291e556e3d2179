/*
 * Pairs address maps with sizes and derives further regions from them by changing the map or the
 * sizes; no element is read or written here. `AxisSplit` checks its bit fields when constructed
 * and later turns them into one axis of a map, which `laid_out` installs axis by axis. Arguments
 * are checked when a region is derived: `window` throws on what `contains` refuses and
 * `broadcast_to` on what `broadcasts_to` refuses, while `reshaped` and, through it, `around_axis`
 * need `is_dense`. A region built from a map and sizes starts without ownership of whole blocks,
 * so a derived region does not inherit it.
 */
#include "ops_framework/foundation/region.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace kivra {

AxisSplit::AxisSplit(std::initializer_list<BitField> fields) : count_(fields.size()) {
  if (fields.size() == 0 || fields.size() > kMaxFields)
    throw std::invalid_argument("an axis splits into 1 to 4 fields");
  std::ranges::copy(fields, fields_.begin());
  int total = 0;
  // The last field's bits are neither checked nor counted, since it takes whatever is left and
  // `map` never reads them. {{1, 64}, {4, 1}, {0, 16}} gives a total of 5.
  for (size_t i = 0; i + 1 < count_; ++i) {
    if (fields_[i].bits <= 0) throw std::invalid_argument("a field below the last holds no bits");
    total += fields_[i].bits;
  }
  if (total >= AxisMap::kEndless) throw std::invalid_argument("fields hold too many bits");
}

// The fields fill the map's levels from the top: the last is the block (or the group, when there is no block), and
// a fourth field makes the lanes.
AxisMap AxisSplit::map(size_t element_bytes) const {
  const auto bytes = [&](size_t i) { return fields_[i].stride * static_cast<ptrdiff_t>(element_bytes); };
  AxisMap axis;
  // Map levels hold cumulative bit positions, not widths, hence the sums. With 4-byte elements,
  // {{1, 64}, {4, 1}, {0, 16}} takes case 3: group_bits 1, block_bits 1 + 4 = 5, and strides of
  // 256, 4 and 64 bytes.
  switch (count_) {
    case 1:
      axis.group_stride = bytes(0);
      break;
    case 2:
      axis.group_bits = fields_[0].bits;
      axis.element_stride = bytes(0);
      axis.group_stride = bytes(1);
      break;
    case 3:
      axis.group_bits = fields_[0].bits;
      axis.block_bits = fields_[0].bits + fields_[1].bits;
      axis.element_stride = bytes(0);
      axis.group_stride = bytes(1);
      axis.block_stride = bytes(2);
      break;
    default:
      axis.lane_bits = fields_[0].bits;
      axis.group_bits = fields_[0].bits + fields_[1].bits;
      axis.block_bits = axis.group_bits + fields_[2].bits;
      axis.lane_stride = bytes(0);
      axis.element_stride = bytes(1);
      axis.group_stride = bytes(2);
      axis.block_stride = bytes(3);
      break;
  }
  return axis;
}

Region::Region(const Tensor& tensor) : map_(element_map(tensor)), sizes_(sizes_of(tensor)), owns_whole_blocks_(true) {}

Region Region::all_axes(const Tensor& tensor) {
  if (tensor.layout().kind != LayoutKind::Flat || tensor.rank() == Index4::kAxes) return tensor;
  const IndexN sizes = IndexN::of(tensor.dims());
  Region region = dense(tensor.raw_data(), tensor.element_bytes(), sizes);
  // `dense` leaves the flag unset, so it is set here to match what the conversion from a tensor
  // gives.
  region.owns_whole_blocks_ = true;
  return region;
}

Region Region::with_padding(const Tensor& tensor) {
  if (!tensor.layout().is_chunked()) return tensor;
  return {storage_map(tensor), Index4{tensor.max_dim(0), tensor.max_dim(1), tensor.max_dim(2), tensor.max_dim(3)}};
}

Region Region::around_axis(const Tensor& tensor, size_t axis) {
  if (axis >= tensor.rank()) throw std::out_of_range("axis beyond the tensor's rank");
  // Axis 2 of a 2 x 3 x 4 x 5 tensor gives 1 x 6 x 4 x 5. `reshaped` throws if the tensor's
  // elements are not dense.
  return Region(tensor).reshaped(
      IndexN(1, size_of_axes(tensor, 0, axis), tensor.dim(axis), size_of_axes(tensor, axis + 1, tensor.rank())));
}

Region Region::laid_out(const void* data, size_t element_bytes, const IndexN& sizes,
                        std::span<const AxisSplit> splits) {
  if (splits.size() != sizes.rank()) throw std::invalid_argument("one split for each axis");
  AddressMap map = AddressMap::strided(data, element_bytes, {});
  // Each split replaces its axis's whole map, so the empty strides given above do not matter.
  // Nothing here compares offsets with a buffer's size; the overload for tensors does that.
  for (size_t axis = 0; axis < splits.size(); ++axis) map.axes[axis] = splits[axis].map(element_bytes);
  return {map, sizes};
}

Region Region::laid_out(const Tensor& tensor, const IndexN& sizes, std::span<const AxisSplit> splits) {
  if (tensor.layout().kind != LayoutKind::Flat) throw std::invalid_argument("only a flat tensor has one buffer");
  const Region region = laid_out(tensor.raw_data(), tensor.element_bytes(), sizes, splits);
  if (sizes.empty()) return region;
  // The axes contribute independently, so the lowest and highest offsets are sums of each axis's own.
  ptrdiff_t lowest = 0;
  ptrdiff_t highest = 0;
  for (size_t axis = 0; axis < sizes.rank(); ++axis) {
    ptrdiff_t low = 0;
    ptrdiff_t high = 0;
    // Each coordinate is tried because fields may have negative or unordered strides, so the
    // extremes need not be at the ends of the axis. Going axis by axis keeps this cheap: 4 x 8 x 8
    // x 32 takes 52 steps instead of 8192.
    for (ptrdiff_t i = 0; i < sizes[axis]; ++i) {
      const ptrdiff_t offset = region.map().place(axis, i).offset;
      low = std::min(low, offset);
      high = std::max(high, offset);
    }
    lowest += low;
    highest += high;
  }
  const auto storage = static_cast<ptrdiff_t>(tensor.total_storage_bytes());
  // `highest` is where the last element starts, so its own bytes are added: a 2-byte element at
  // offset 62 needs 64 bytes of storage.
  if (lowest < 0 || highest + static_cast<ptrdiff_t>(tensor.element_bytes()) > storage) {
    throw std::out_of_range("laid-out region reaches outside its tensor");
  }
  return region;
}

IndexN Region::origin_if_empty(const IndexN& corner) const {
  return corner.rank() == 0 ? IndexN::filled(rank(), 0) : corner;
}

void Region::expect_rank(const IndexN& numbers) const {
  if (numbers.rank() != rank()) throw std::invalid_argument("numbers for another rank of axes");
}

bool Region::is_dense() const {
  ptrdiff_t stride = element_bytes();
  // Goes from the innermost axis outwards, with `stride` as the byte distance that a dense axis
  // must have: 4, 16 and 48 for 2 x 3 x 4 elements of 4 bytes. An axis of size 1 is never stepped
  // along, so its stride is ignored.
  for (size_t axis = rank(); axis-- > 0; stride *= sizes_[axis]) {
    const AxisMap& along = map_.axes[axis];
    if (sizes_[axis] > 1 && (along.run_length(0) < sizes_[axis] || along.run_stride() != stride)) return false;
  }
  return true;
}

bool Region::contains(const IndexN& given_corner, const IndexN& sizes, const IndexN& steps) const {
  const IndexN corner = origin_if_empty(given_corner);
  expect_rank(corner);
  expect_rank(sizes);
  expect_rank(steps);
  // An empty box fits wherever its corner is, but its ranks have been checked by now.
  if (sizes.empty()) return true;
  for (size_t axis = 0; axis < rank(); ++axis) {
    if (corner[axis] < 0 || corner[axis] >= sizes_[axis]) return false;
    // `room` is the signed distance to the edge that the steps move towards. Dividing it avoids a
    // product that could overflow. On an axis of 10, corner 1 with step 3 has room 8, and 8 / 3 =
    // 2 allows three elements (1, 4, 7); corner 7 with step -3 has room -7 and allows 7, 4, 1.
    // Step 0 stays on the corner, so any count fits.
    const ptrdiff_t room = steps[axis] > 0 ? sizes_[axis] - 1 - corner[axis] : -corner[axis];
    if (steps[axis] != 0 && sizes[axis] - 1 > room / steps[axis]) return false;
  }
  return true;
}

Region Region::window(const IndexN& corner, const IndexN& sizes, const IndexN& steps) const {
  if (!contains(corner, sizes, steps)) throw std::out_of_range("window reaches outside its tensor");
  return {map_.from(origin_if_empty(corner)).stepped(steps), sizes};
}

bool Region::broadcasts_to(const IndexN& sizes) const {
  if (sizes.rank() != rank()) return false;
  for (size_t axis = 0; axis < rank(); ++axis) {
    // A size of 1 fits every size, including 0.
    if (sizes_[axis] != sizes[axis] && sizes_[axis] != 1) return false;
  }
  return true;
}

Region Region::broadcast_to(const IndexN& sizes) const {
  if (!broadcasts_to(sizes)) throw std::out_of_range("sizes do not match");
  Region result(map_, sizes);
  for (size_t axis = 0; axis < rank(); ++axis) {
    // With step 0, each coordinate of the repeated axis lands on its one element, so nothing is
    // copied. Axes whose sizes already agree keep their step.
    if (sizes_[axis] != sizes[axis]) result.map_.axes[axis].step = 0;
  }
  return result;
}

Region Region::transposed(const IndexN& order) const {
  expect_rank(order);
  IndexN sorted = order;
  // The sorted copy must read 0, 1, 2 and so on, which rules out duplicates and values out of
  // range before `order` is used as an index below.
  std::sort(&sorted[0], &sorted[0] + rank());
  for (size_t axis = 0; axis < rank(); ++axis) {
    if (sorted[axis] != static_cast<ptrdiff_t>(axis)) throw std::invalid_argument("axes are not a permutation");
  }
  IndexN sizes = sizes_;
  for (size_t axis = 0; axis < rank(); ++axis) sizes[axis] = sizes_[order[axis]];
  return {map_.transposed(order), sizes};
}

Region Region::reshaped(const IndexN& sizes) const {
  if (!is_dense() || sizes.volume() != sizes_.volume()) throw std::out_of_range("region cannot take these sizes");
  // The new map starts at the address of this region's first element, so a dense window reshapes
  // from its own corner. An empty region has no such element and gets a null address.
  return dense(sizes.empty() ? nullptr : map_.at(IndexN::filled(rank(), 0)), element_bytes(), sizes);
}

Region Region::bytes_along(size_t axis) const {
  static_assert(std::endian::native == std::endian::little);
  if (axis >= rank()) throw std::out_of_range("axis beyond the region's rank");
  AxisMap along = map_.axes[axis];
  if (along.step != 1 || along.group_bits != 0 || along.lane_bits != 0) {
    throw std::invalid_argument("only a plain axis splits into bytes");
  }
  // The element size must be a power of two, since the byte number becomes the low bits of the
  // coordinate. For 4-byte elements, bits is 2 and byte 3 of element 5 has coordinate 23. The
  // former elements become groups and keep their group stride, while single bytes are 1 apart.
  const int bits = std::countr_zero(element_bytes());
  along.origin <<= bits;
  along.group_bits = bits;
  along.element_stride = 1;
  // An endless axis has no block level, and adding to the marker would make it look like a real
  // bit position.
  if (along.block_bits != AxisMap::kEndless) along.block_bits += bits;
  Region bytes(map_, sizes_.with(axis, sizes_[axis] << bits));
  bytes.map_.element_bytes = 1;
  bytes.map_.axes[axis] = along;
  return bytes;
}

}  // namespace kivra
