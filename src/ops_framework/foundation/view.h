// Typed access to elements, for loops that are neither a copy nor a map over lanes. Views are cheap values that honour
// padding; a view of `const T` only reads. Coordinates are not checked, so an op compares shapes before it loops. A
// `View` has the rank of its region; (b, h, w, d) address one of four axes, and an `IndexN` one of any rank.
#pragma once

#include <algorithm>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "kernels/crouton.h"
#include "ops_framework/foundation/region.h"
#include "tensors/typed_tensor.h"

namespace kivra {

// Any layout, resolved at run time.
template <typename T>
class View : public Region {
 public:
  using Element = std::remove_const_t<T>;

  View(const Region& region) : Region(region) {
    if (element_bytes() != sizeof(T)) throw std::invalid_argument("elements have another size");
  }
  View(std::conditional_t<std::is_const_v<T>, const Tensor, Tensor>& tensor) : View(Region(tensor)) {}
  View(T* data, const IndexN& sizes) : Region(dense(data, sizeof(T), sizes)) {}

  T& operator()(Coord b, Coord h, Coord w, Coord d) const {
    return *reinterpret_cast<T*>(map().at(Index4(b, h, w, d)));
  }
  T& operator[](const IndexN& index) const { return *reinterpret_cast<T*>(map().at(index)); }

  // The channels from `d` on that lie side by side in memory: the rest of the pixel in a flat layout, the rest of the
  // 32 in a plain block, and a single one where pixels are interleaved.
  std::span<T> channel_run(Coord b, Coord h, Coord w, Coord d) const {
    const AxisMap& depth = map().axes[kDepth];
    const size_t count = depth.run_stride() == sizeof(T) ? std::min(depth.run_length(d), sizes()[kDepth] - d) : 1;
    return {&(*this)(b, h, w, d), count};
  }
};

template <typename T>
View(TensorOf<T>&) -> View<T>;
template <typename T>
View(const TensorOf<T>&) -> View<const T>;

// Row-major elements.
template <typename T>
class FlatView {
 public:
  FlatView(T* data, const Index4& sizes) : data_(data), sizes_(sizes) {}
  explicit FlatView(const View<T>& view)
      : FlatView(reinterpret_cast<T*>(view.reshaped(view.sizes()).map().buffer), Index4(view.sizes())) {}

  const Index4& sizes() const { return sizes_; }

  std::span<T> elements() const { return {data_, sizes_.volume()}; }
  std::span<T> batch(Coord b) const { return run(b, sizes_.height * sizes_.width * sizes_.depth); }
  std::span<T> row(Coord b, Coord h) const { return run(b * sizes_.height + h, sizes_.width * sizes_.depth); }
  std::span<T> pixel(Coord b, Coord h, Coord w) const {
    return run((b * sizes_.height + h) * sizes_.width + w, sizes_.depth);
  }
  T& operator()(Coord b, Coord h, Coord w, Coord d) const { return pixel(b, h, w).data()[d]; }

 private:
  std::span<T> run(ptrdiff_t index, ptrdiff_t length) const {
    return {data_ + index * length, static_cast<size_t>(length)};
  }

  T* data_;
  Index4 sizes_;
};

template <typename T>
FlatView(TensorOf<T>&) -> FlatView<T>;
template <typename T>
FlatView(const TensorOf<T>&) -> FlatView<const T>;

// The blocks of a crouton tensor. Block (0, 0, 0, 0) is the one that holds the first element, so whole blocks of
// padding lie at negative coordinates.
class BlockGrid {
 public:
  // Throws unless the tensor lies in 2048-byte blocks.
  explicit BlockGrid(const Tensor& tensor);

  const Index4& sizes() const { return sizes_; }
  // Where the first element lies in its block.
  const Index4& offset() const { return offset_; }
  bool is_aligned() const { return offset_ == Index4(); }
  // The blocks that hold elements, along each axis.
  const Index4& counts() const { return counts_; }

  // One batch, as kernels take it.
  crouton_desc batch(Coord b) const;

 protected:
  void* const* entry(Coord b, Coord row, Coord column, Coord depth_block) const {
    return first_entry_ + b * strides_.batch + row * strides_.height + column * strides_.width + depth_block;
  }

 private:
  void* const* first_entry_;
  Index4 sizes_, strides_, offset_, counts_;
};

template <typename T>
class BlockedView : public BlockGrid {
 public:
  static constexpr size_t kBlockElements = kCroutonBytes / sizeof(T);

  explicit BlockedView(std::conditional_t<std::is_const_v<T>, const Tensor, Tensor>& tensor) : BlockGrid(tensor) {}

  std::span<T, kBlockElements> block(Coord b, Coord row, Coord column, Coord depth_block) const {
    return std::span<T, kBlockElements>(static_cast<T*>(*entry(b, row, column, depth_block)), kBlockElements);
  }
};

template <typename T>
BlockedView(TensorOf<T>&) -> BlockedView<T>;
template <typename T>
BlockedView(const TensorOf<T>&) -> BlockedView<const T>;

}  // namespace kivra
