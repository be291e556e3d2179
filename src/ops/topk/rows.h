// Rows of the top-k ops: every [batch, height, width] position of a tensor is one row along depth. An output row is
// found with the output's own sizes, so an output may be larger than the input in any axis, never smaller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops/topk/best_keys.h"
#include "ops_framework/executable.h"
#include "ops_framework/foundation/parameters.h"
#include "tensors/tensor.h"

namespace kivra::topk {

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

// A floor to try where every element that reaches `guess` is listed and they are fewer than n, or 0 for none: as far
// below the guess as the missing elements and a quarter of n more need, at the density of ranks among the lowest
// quarter of those listed, which lie nearest to it.
inline uint32_t floor_below(const uint16_t* row, std::span<const uint32_t> listed, uint32_t guess, RankedBits form,
                            size_t n) {
  uint32_t ranks[kMaxSortedKeys];
  if (listed.empty() || listed.size() > kMaxSortedKeys) return 0;
  for (size_t i = 0; i < listed.size(); ++i) ranks[i] = rank_of_bits(row[listed[i]], form);
  const size_t quarter = listed.size() / 4;
  std::nth_element(ranks, ranks + quarter, ranks + listed.size());
  // quarter + 1 of them lie in [guess, ranks[quarter]].
  const uint64_t wanted = n - listed.size() + n / 4, spread = ranks[quarter] - guess + 1;
  const uint64_t step = (spread * wanted + quarter) / (quarter + 1);
  return step < guess ? static_cast<uint32_t>(guess - step) : 0;
}

// The n best of a row of 16-bit elements, best first, in `room`, which holds room_for(n, depth) keys. On long rows a
// first pass finds a rank that n different elements reach, so that no element below it can be among the n best, and
// a second lists the elements at or above it. Where they are few, as on most rows, they are sorted outright;
// otherwise they go through a heap, the scan then passing over what is below the lowest kept key.
//
// Rows of one tensor tend to be alike, so the rank found for one row is a guess for the next, `*guess` (0 for none).
// A guess is tried first: where every element that reaches it is listed and there are n of them, the n best are among
// them, and the row needs neither the pass that finds a rank nor a second listing. Listing alone is the cheaper pass,
// so a guess that falls short is followed by a floor below it that the listed ranks suggest (`floor_below`), and the
// groups' rank is found only where there is no guess or both fail. Where a sorted row lists more than 1.5 n
// elements, the guess for the next becomes the rank that 1.5 n of them reach: close enough to the n best that few are
// listed, far enough that a like row rarely falls short of n and pays the two passes.
inline std::span<const RankKey> best_of_row_bits(std::span<RankKey> room, const uint16_t* row, size_t depth,
                                                 RankedBits form, size_t n, uint32_t* guess) {
  // Positions and ranks both fit 16 bits here, so that a key fits one word.
  constexpr size_t kWordKeyDepth = size_t{1} << 16;
  constexpr size_t kFew = kMaxSortedKeys;
  uint32_t found[kFew];
  size_t count = 0, from = depth;
  uint32_t reached = *guess;
  if (reached != 0) {
    count = ranks_at_least(row, 0, depth, reached, form, found, kFew, &from);
    if (from == depth && count < n) {
      reached = floor_below(row, {found, count}, reached, form, n);
      if (reached != 0) count = ranks_at_least(row, 0, depth, reached, form, found, kFew, &from);
    }
  }
  if (reached == 0 || from != depth || count < n) {
    reached = rank_reached_by(row, depth, n, form);
    count = ranks_at_least(row, 0, depth, reached, form, found, kFew, &from);
  }
  *guess = reached;
  if (from == depth && depth <= kWordKeyDepth) {
    uint32_t keys[kFew], sorted[kFew];
    key_listed(row, found, count, form, keys);
    sort_listed_keys(keys, count, sorted);
    if (const size_t enough = n + n / 2; count > enough) *guess = sorted[enough - 1] >> 16;
    const size_t kept = std::min(count, n);
    for (size_t i = 0; i < kept; ++i) room[i] = key_of(sorted[i] >> 16, sorted[i] & 0xFFFFu);
    return room.first(kept);
  }
  BestKeys best(room, n);
  for (size_t i = 0; i < count; ++i) best.offer(rank_of_bits(row[found[i]], form), found[i]);
  while (from < depth) {
    const uint32_t floor = std::max(reached, best.lowest_useful_rank());
    const size_t more = ranks_at_least(row, from, depth, floor, form, found, kFew, &from);
    for (size_t i = 0; i < more; ++i) best.offer(rank_of_bits(row[found[i]], form), found[i]);
  }
  return best.finish();
}

}  // namespace kivra::topk
