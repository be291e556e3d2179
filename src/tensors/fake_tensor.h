// A fake tensor stands in where a `Tensor` is required but has no storage of its own. Asking it for storage is a
// mistake: `raw_data` logs an error and answers null, and whatever would size, allocate, compare or clone it throws.
#pragma once

#include <stdexcept>

#include "tensors/tensor.h"

namespace kivra {

// The message is the name of the method.
class FakeTensor_badmethod : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace tileExt {

// A box inside a flat rank-4 array, into which tiles can be written.
class TileStoreWindow {
 public:
  // The box of `window` elements that starts at `origin` of the row-major array of `full` elements at `data`. The
  // caller has checked that it lies inside.
  TileStoreWindow(void* data, size_t element_bytes, const Dims4& full, const Dims4& window, const Dims4& origin);

  const Dims4& dims() const { return dims_; }
  size_t element_bytes() const { return strides_[kDepth]; }
  size_t stride(size_t dimension) const { return strides_[dimension]; }  // in bytes
  std::byte* element_addr(Coord b, Coord h, Coord w, Coord d) const;

  // Stores the part of the tile that lies inside the window.
  void write_tile(uint32_t flags, const void* tile, uint32_t b, int32_t h, int32_t w, int32_t d) const;

 private:
  std::byte* start_;
  Dims4 dims_;
  std::array<size_t, 4> strides_;
};

// Presents a window as a fake tensor of the window's sizes, so that code which writes its output by tiles or by
// elements can fill a slice of a larger tensor. Reading a tile from it reads nothing.
class TileStoreWindowTensor : public Tensor {
 public:
  // The window's elements are those of `interface`, which must outlive this.
  TileStoreWindowTensor(const TileStoreWindow& window, const Interface& interface);
  TileStoreWindowTensor(const TileStoreWindowTensor&) = delete;
  TileStoreWindowTensor& operator=(const TileStoreWindowTensor&) = delete;

  const TileStoreWindow& window() const { return window_; }

 private:
  TileStoreWindow window_;
  Shape window_shape_;
};

}  // namespace tileExt
}  // namespace kivra
