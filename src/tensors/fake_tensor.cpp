/*
 * Reduces a box in a larger row-major array to a start address and byte strides, then presents it
 * as a tensor whose type entry is picked by the interface's dtype. Element lookups only add
 * strides and check no bounds.
 */
#include "tensors/fake_tensor.h"

#include <utility>

namespace kivra::tileExt {
namespace {

constexpr auto kWindowTypes = []<size_t... kIndex>(std::index_sequence<kIndex...>) {
  return std::array{detail::storageless_type(Tdefs::None, "TileStoreWindowTensor", "TileStoreWindowTensor",
                                             static_cast<DType>(kIndex), LayoutKind::Fake, 4)...};
}
(std::make_index_sequence<kDTypeCount>{});

}  // namespace

TileStoreWindow::TileStoreWindow(void* data, size_t element_bytes, const Dims4& full, const Dims4& window,
                                 const Dims4& origin)
    : start_(static_cast<std::byte*>(data)), dims_(window) {
  // Strides come from the full array, not the window: 2-byte elements in {1, 4, 8, 16} give 1024,
  // 256, 32 and 2 bytes, so origin {0, 1, 2, 3} moves the start by 326.
  size_t stride = element_bytes;
  for (size_t i = full.size(); i-- > 0; stride *= full[i]) {
    strides_[i] = stride;
    start_ += origin[i] * stride;
  }
}

std::byte* TileStoreWindow::element_addr(Coord b, Coord h, Coord w, Coord d) const {
  return start_ + (b * strides_[kBatch] + h * strides_[kHeight] + w * strides_[kWidth] + d * strides_[kDepth]);
}

TileStoreWindowTensor::TileStoreWindowTensor(const TileStoreWindow& window, const Interface& interface)
    : Tensor(kWindowTypes.at(static_cast<size_t>(interface.dtype())), interface, window_shape_),
      window_(window),
      window_shape_(Shape::dense(window.dims())) {}

}  // namespace kivra::tileExt
