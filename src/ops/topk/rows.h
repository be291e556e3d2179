// Rows of the top-k ops: every [batch, height, width] position of a tensor is one row along depth. An output row is
// found with the output's own sizes, so an output may be larger than the input in any axis, never smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops/topk/best_keys.h"
#include "ops_framework/executable.h"
#include "ops_framework/foundation/parameters.h"
#include "tensors/tensor.h"

namespace kivra::topk {

// The top-k ops do not share out their work: the first of an op's slices does all of it, the others nothing.
inline bool runs_elsewhere(OsS slice) { return slice.slice_index() != 0; }

struct RowPlace {
  uint32_t b, h, w;
};

// Calls visit(place, row) for every row of `in`, batch outermost, row counting from 0.
template <typename Visit>
void for_each_row(const Tensor& in, Visit&& visit) {
  size_t row = 0;
  for (uint32_t b = 0; b < in.dim(0); ++b) {
    for (uint32_t h = 0; h < in.dim(1); ++h) {
      for (uint32_t w = 0; w < in.dim(2); ++w) visit(RowPlace{b, h, w}, row++);
    }
  }
}

// The element where row `place` of `out` starts, in row-major order of its sizes.
inline size_t row_start(const Tensor& out, RowPlace place) {
  return ((size_t{place.b} * out.dim(1) + place.h) * out.dim(2) + place.w) * out.dim(3);
}

// The elements of a tensor's first row that it holds: its depth, unless another size is 0.
inline size_t first_row_length(const Tensor& t) { return std::min<size_t>(t.dim(3), t.element_count()); }

// Whether `out` has a row for every row of `in`, each holding n entries.
inline bool rows_fit(const Tensor& out, const Tensor& in, size_t n) {
  return out.dim(0) >= in.dim(0) && out.dim(1) >= in.dim(1) && out.dim(2) >= in.dim(2) && out.dim(3) >= n;
}

// A count such as k: the first element as a signed word, through single precision, towards zero.
inline std::optional<int32_t> read_count(const Tensor& tensor) {
  const std::optional<int32_t> word = try_scalar<int32_t>(tensor);
  if (!word) return std::nullopt;
  return truncate_to<int32_t>(static_cast<float>(*word));
}

// The index that a float-valued op writes: through single precision, to nearest.
inline int32_t index_through_float(uint32_t index) { return static_cast<int32_t>(static_cast<float>(index)); }

// Offers every element of a row to `best`, the ranks coming from rank(element). Blocks whose best rank cannot enter
// are passed over after one pass that the compiler turns into vector code.
template <typename Element, typename Rank>
void offer_row(BestKeys& best, const Element* row, size_t depth, Rank rank) {
  constexpr size_t kBlock = 64;
  size_t d = 0;
  for (; d + kBlock <= depth; d += kBlock) {
    uint32_t top = 0;
    for (size_t i = 0; i < kBlock; ++i) top = std::max(top, rank(row[d + i]));
    if (top < best.lowest_useful_rank()) continue;
    for (size_t i = d; i < d + kBlock; ++i) {
      const uint32_t r = rank(row[i]);
      if (r >= best.lowest_useful_rank()) best.offer(r, static_cast<uint32_t>(i));
    }
  }
  for (; d < depth; ++d) best.offer(rank(row[d]), static_cast<uint32_t>(d));
}

// Room for the block bounds of a long row of 16-bit elements whose n best are wanted.
constexpr size_t bounds_room_for(size_t n) { return 4 * n; }

// The same for 16-bit elements, passing over those that cannot enter with vectors. A long row is first cut into about
// 4 n blocks: the n-th largest of the ranks that their best elements reach belongs to n different elements, so no
// element below it can be among the n best, and only the blocks that may reach it are looked at again.
inline void offer_row_bits(BestKeys& best, const uint16_t* row, size_t depth, RankedBits form, size_t n,
                           std::span<BlockBounds> bounds, std::span<uint16_t> reached) {
  size_t block = depth, blocks = 1;
  uint32_t floor = 0;
  if (n > 0 && depth >= 256 * n && bounds.size() >= bounds_room_for(n) && reached.size() >= bounds_room_for(n)) {
    block = (depth / (4 * n) + 31) / 32 * 32;
    blocks = (depth + block - 1) / block;
    block_bounds(row, depth, block, form, bounds.data());
    for (size_t b = 0; b < blocks; ++b) reached[b] = bounds[b].reached;
    const auto nth = reached.begin() + static_cast<std::ptrdiff_t>(n - 1);
    std::nth_element(reached.begin(), nth, reached.begin() + static_cast<std::ptrdiff_t>(blocks), std::greater<>());
    floor = *nth;
  }
  for (size_t b = 0; b < blocks; ++b) {
    if (blocks > 1 && bounds[b].bound < floor) continue;
    const size_t end = std::min(depth, (b + 1) * block);
    const auto next = [&](size_t from) {
      return first_rank_at_least(row, from, end, std::max(floor, best.lowest_useful_rank()), form);
    };
    for (size_t d = next(b * block); d < end; d = next(d + 1))
      best.offer(rank_of_bits(row[d], form), static_cast<uint32_t>(d));
  }
}

}  // namespace kivra::topk
