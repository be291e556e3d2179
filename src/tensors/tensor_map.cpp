/*
 * Describes where a tensor's elements lie as an address map, so that copy kernels can treat all
 * layouts alike. `storage_map` picks a builder by layout kind and starts at the padding;
 * `element_map` shifts that origin to the first element. The maps point into the tensor's buffer,
 * block table or own scalar value, so the tensor must outlive them.
 */
#include "tensors/tensor_map.h"

#include <stdexcept>
#include <utility>

namespace kivra {
namespace {

BlockFormat format_of(const Layout& layout) {
  return {layout.element_bytes, layout.block[kHeight], layout.block[kWidth],
          layout.group_height,  layout.group_width,    std::min(layout.block[kDepth], kCroutonDepth)};
}

AddressMap crouton_map(const Tensor& tensor) {
  return AddressMap::blocked(tensor.blocktab_ptr(), format_of(tensor.layout()), tensor.tile_strides());
}

// The slabs of 32 channels follow each other inside one block.
AddressMap deep_crouton_map(const Tensor& tensor) {
  const Index4 counts = tensor.block_counts();
  const BlockFormat slab = format_of(tensor.layout());
  // Table strides count entries: with 2 by 3 blocks, a batch step skips 6, a height step 3 and a
  // width step 1. Depth skips none, because all channels share one block; its step is the slab
  // size in bytes, set below.
  AddressMap map = AddressMap::blocked(tensor.blocktab_ptr(), slab, {counts.height * counts.width, counts.width, 1, 0});
  map.axes[kDepth].block_stride = slab.bytes();
  return map;
}

// The blocks follow each other in one buffer, in the layout's own order of the axes.
AddressMap weights_map(const Tensor& tensor) {
  const Layout& layout = tensor.layout();
  const BlockFormat slab = format_of(layout);
  AddressMap map = AddressMap::blocked(nullptr, slab, {});
  map.buffer = static_cast<std::byte*>(const_cast<void*>(tensor.raw_data()));

  // A block deeper than one slab splits the depth axis in three: channel within the slab, slab
  // within the block, and block. The old block fields move down to the group, and `block_bits`
  // becomes the exponent of the full depth, 6 for 64, which requires a power of two.
  if (layout.block[kDepth] > slab.channels) {
    AxisMap& depth = map.axes[kDepth];
    depth.group_bits = std::exchange(depth.block_bits, std::countr_zero(layout.block[kDepth]));
    depth.element_stride = std::exchange(depth.group_stride, slab.bytes());
  }
  size_t stride = Index4(layout.block).volume() * layout.element_bytes;
  // Runs from the innermost axis outwards. With blocks of 1024 bytes and 3 of them along the last
  // axis, that axis steps by 1024 and the next by 3072.
  for (auto axis = layout.block_order.rbegin(); axis != layout.block_order.rend(); ++axis) {
    map.axes[*axis].block_stride = stride;
    stride *= layout.weight_blocks(tensor.shape(), *axis);
  }
  return map;
}

}  // namespace

size_t size_of_axes(const Tensor& tensor, size_t first, size_t end) {
  size_t product = 1;
  for (size_t axis = first; axis < end; ++axis) product *= tensor.dim(axis);
  return product;
}

Index4 sizes_of(const Tensor& tensor) {
  if (tensor.rank() <= Index4::kAxes) return {tensor.dim(0), tensor.dim(1), tensor.dim(2), tensor.dim(3)};
  const auto pixel_axes = tensor.dims().last<3>();
  // Sizes 2, 3, 4, 5, 6 become 6, 4, 5, 6.
  return {size_of_axes(tensor, 0, tensor.rank() - 3), pixel_axes[0], pixel_axes[1], pixel_axes[2]};
}

Index4 padding_of(const Tensor& tensor) {
  if (!tensor.layout().is_chunked()) return {};
  return {tensor.pad(0), tensor.pad(1), tensor.pad(2), tensor.pad(3)};
}

AddressMap storage_map(const Tensor& tensor) {
  switch (tensor.layout().kind) {
    case LayoutKind::Flat:
      // Strides follow the current sizes, since a flat tensor resized by an op is packed anew in
      // row-major order.
      return AddressMap::dense(tensor.raw_data(), tensor.element_bytes(), sizes_of(tensor));
    case LayoutKind::Singular:
    case LayoutKind::Scalar:
      // Without strides, every coordinate leads to the one value.
      return AddressMap::strided(tensor.raw_data(), tensor.element_bytes(), {});
    case LayoutKind::Crouton:
      return crouton_map(tensor);
    case LayoutKind::DeepCrouton:
      return deep_crouton_map(tensor);
    case LayoutKind::Weights:
      return weights_map(tensor);
    default:
      throw std::invalid_argument("tensor has no elements to address");
  }
}

AddressMap element_map(const Tensor& tensor) { return storage_map(tensor).from(padding_of(tensor)); }

}  // namespace kivra
