#include "ops_framework/foundation/view.h"

#include "platform/align.h"

namespace kivra {

BlockGrid::BlockGrid(const Tensor& tensor) : first_entry_(tensor.blocktab_ptr()), sizes_(sizes_of(tensor)) {
  if (tensor.layout().kind != LayoutKind::Crouton) throw std::invalid_argument("tensor is not made of croutons");
  strides_ = tensor.tile_strides();
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    const ptrdiff_t block = tensor.layout().block[axis];
    first_entry_ += tensor.pad(axis) / block * strides_[axis];
    offset_[axis] = tensor.pad(axis) % block;
    counts_[axis] = sizes_.empty() ? 0 : ceil_div(offset_[axis] + sizes_[axis], block);
  }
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
