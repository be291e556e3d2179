// The small flat tensors of 32-bit words in which the normalizations pass their statistics from op to op.
//
// A batched tensor [B, H, W, D] keeps a mean at (b, 0, 0, c) and an M2 or a reciprocal standard deviation at (b, 0, 1,
// c); a position-major one keeps its first row at words 0 .. D - 1 and its second at D .. 2D - 1. Weight tensors hold
// one vector of 32 words per merge step, a weight for each lane. Every tensor is indexed with its own sizes, and the
// ops check that it holds what they will read or write before they touch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/moment_words.h"
#include "tensors/typed_tensor.h"

namespace kivra {

using Words32 = FlatTensor<uint32_t>;

// Lanes of a 128-byte vector of 32-bit words.
inline constexpr size_t kStatLanes = 32;

template <typename T>
class StatRows {
 public:
  explicit StatRows(T& tensor)
      : words_(tensor.data()),
        batches_(tensor.dim(0)),
        height_(tensor.dim(1)),
        width_(tensor.dim(2)),
        depth_(tensor.dim(3)) {}

  size_t batches() const { return batches_; }
  size_t depth() const { return depth_; }

  // The batched layout: rows of one batch are its columns (b, 0, r, c).
  bool holds_batched(size_t batches, size_t rows, size_t depth) const {
    return (batches == 0 || height_ != 0) && batches <= batches_ && rows <= width_ && depth <= depth_;
  }
  auto& batched(size_t b, size_t row, size_t c) const { return words_[((b * height_) * width_ + row) * depth_ + c]; }

  // The position-major layout: row r of D words starts at r * D.
  bool holds_rows(size_t rows, size_t depth) const { return depth <= depth_ && rows * depth_ <= count(); }
  auto& row(size_t r, size_t c) const { return words_[r * depth_ + c]; }

  size_t count() const { return batches_ * height_ * width_ * depth_; }
  auto& operator[](size_t i) const { return words_[i]; }

 private:
  decltype(std::declval<T&>().data()) words_;
  size_t batches_, height_, width_, depth_;
};

template <typename T>
StatRows(T&) -> StatRows<T>;

// Per-lane weights: step k, lane j is word 32 k + j.
class LaneWeights {
 public:
  explicit LaneWeights(const Words32& tensor) : words_(tensor.data()), count_(tensor.element_count()) {}

  bool holds_steps(size_t steps) const { return steps * kStatLanes <= count_; }
  template <typename Words>
  float at(size_t step, size_t lane) const {
    return Words::load(words_[step * kStatLanes + lane]);
  }

 private:
  const uint32_t* words_;
  size_t count_;
};

}  // namespace kivra
