#include "ops_framework/foundation/view.h"

#include <bit>

#include "platform/align.h"

namespace kivra {

BlockGrid::BlockGrid(const Tensor& tensor) : first_entry_(tensor.blocktab_ptr()), sizes_(sizes_of(tensor)) {
  if (tensor.layout().kind != LayoutKind::Crouton) throw std::invalid_argument("tensor is not made of croutons");
  strides_ = tensor.tile_strides();
  // Blocks span a power of two along each axis, as the layouts count them, so shifts divide here.
  const Layout& layout = tensor.layout();
  ptrdiff_t padding_entries = 0;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    const ptrdiff_t block = layout.block[axis];
    const int shift = std::countr_zero(layout.block[axis]);
    const ptrdiff_t pad = tensor.pad(axis);
    padding_entries += (pad >> shift) * strides_[axis];
    offset_[axis] = pad & (block - 1);
    counts_[axis] = sizes_.empty() ? 0 : (offset_[axis] + sizes_[axis] + block - 1) >> shift;
  }
  // A tensor of no elements may have no table at all, and then no entry is ever read.
  if (first_entry_) first_entry_ += padding_entries;
}

crouton_desc BlockGrid::batch(Coord b) const {
  return {.block_table = entry(b, 0, 0, 0),
          .depth_blocks = static_cast<uint32_t>(strides_.width),
          .row_blocks = static_cast<uint32_t>(strides_.height),
          .width = static_cast<uint32_t>(sizes_.width),
          .height = static_cast<uint32_t>(sizes_.height),
          .depth = static_cast<uint32_t>(sizes_.depth)};
}

}  // namespace kivra
