// The first half of the fast multi-class suppression: each anchor is represented by its best score over the ranked
// classes, the anchors whose best score reaches the threshold code become candidates, and the candidates are ordered
// by that score. MultiClassNms.fast does all of it itself; ScoreSelect.fast does it and hands the lists on to
// nms.fast.post, so both share these steps.
//
// With one class reported per anchor, an anchor's ranking is one word: its best code in the top byte (8 bits) or half
// (16 bits) and the position of that class below. With K > 1 it is the list of all ranked positions, best first.
// Equal codes keep ascending position, and equal candidate codes ascending anchor index: 8-bit codes are counted into
// 257 buckets, 16-bit ones go through a comparison sort whose ties fall back to the position, so both give the one
// stable order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>

#include "kernels/argminmax_kernels.h"
#include "kernels/arithmetic.h"
#include "kernels/code_filter.h"
#include "tensors/tensor.h"

namespace kivra::detection {

// The classes that a fast form ranks, F + L .. Nc - 1, reported by their position in that range.
struct RankedClasses {
  size_t first;       // F + L
  size_t count;       // Cr
  size_t per_anchor;  // K
};

// Cr and K from the class count and the scalars; nothing where K would be below 1, or the range would start before
// class 0. The label offset is the background index + 1 when the background is not output.
inline std::optional<RankedClasses> ranked_classes(size_t classes, int32_t per_anchor, int32_t output_background,
                                                   int32_t background, int32_t first_class) {
  const int64_t label_offset = output_background == 0 ? int64_t{background} + 1 : 0;
  const int64_t first = int64_t{first_class} + label_offset;
  const int64_t ranked = static_cast<int64_t>(classes) - first;
  const int64_t wanted = per_anchor == -1 ? static_cast<int64_t>(classes) - first_class : per_anchor;
  const int64_t k = std::min(ranked, wanted);
  if (k < 1 || first < 0) return std::nullopt;
  return RankedClasses{static_cast<size_t>(first), static_cast<size_t>(ranked), static_cast<size_t>(k)};
}

template <typename Code>
constexpr uint32_t kRankShift = sizeof(Code) == 1 ? 24 : 16;

template <typename Code>
constexpr uint32_t kRankPositionMask = (uint32_t{1} << kRankShift<Code>)-1;

// The real threshold in the scores' own codes: halves away from zero, clamped to the codes.
template <typename Code>
int32_t threshold_code(const Tensor& scores, float threshold) {
  const int32_t q =
      round_half_away_to<int32_t>(threshold / scores.interface_scale() + static_cast<float>(scores.interface_offset()));
  return std::clamp<int32_t>(q, 0, std::numeric_limits<Code>::max());
}

// Positions 0 .. n - 1 by descending code; equal codes keep ascending position.
template <typename Code, typename Position>
void order_by_code(const Code* codes, size_t n, Position* out) {
  if constexpr (sizeof(Code) == 1) {
    std::array<uint32_t, 257> slots{};  // bucket 256 - code; after the sum, slot 255 - c counts codes above c
    for (size_t p = 0; p < n; ++p) ++slots[256 - codes[p]];
    std::partial_sum(slots.begin(), slots.end(), slots.begin());
    for (size_t p = 0; p < n; ++p) out[slots[255 - codes[p]]++] = static_cast<Position>(p);
  } else {
    std::iota(out, out + n, Position{0});
    std::sort(out, out + n,
              [codes](Position x, Position y) { return codes[x] != codes[y] ? codes[x] > codes[y] : x < y; });
  }
}

// The ranking of `n` anchors whose rows of `row_length` codes start at `rows`, and each anchor's best code.
// `ranking` holds n words for K = 1 and n * Cr otherwise.
template <typename Code>
void rank_anchors(const Code* rows, size_t n, size_t row_length, const RankedClasses& classes, uint32_t* ranking,
                  Code* best) {
  const Code* ranked = rows + classes.first;
  if (classes.per_anchor == 1) {
    const auto count = static_cast<int32_t>(classes.count), stride = static_cast<int32_t>(row_length);
    if constexpr (sizeof(Code) == 1) {
      sorvik_find_max_and_index_in_depth_b(ranking, ranked, static_cast<int32_t>(n), stride, 0, count, 1, 1);
    } else {
      sorvik_find_max_and_index_in_depth_h(ranking, ranked, static_cast<int32_t>(n), stride, 0, count, 1, 1);
    }
    for (size_t a = 0; a < n; ++a) best[a] = static_cast<Code>(ranking[a] >> kRankShift<Code>);
    return;
  }
  for (size_t a = 0; a < n; ++a) {
    uint32_t* list = ranking + a * classes.count;
    order_by_code(ranked + a * row_length, classes.count, list);
    best[a] = ranked[a * row_length + list[0]];
  }
}

// Appends each anchor whose best code s passes, s >= q but never s = q = 0, in ascending order; answers how many.
template <typename Code>
size_t select_candidates(const Code* best, size_t n, int32_t q, int32_t* anchors, Code* codes) {
  size_t m = 0;
  for (size_t a = 0; a < n; ++a) {
    const int32_t s = best[a];
    if (s < q || (s == 0 && q == 0)) continue;
    anchors[m] = static_cast<int32_t>(a);
    codes[m++] = best[a];
  }
  return m;
}

// With one class an anchor, what rank_anchors and select_candidates give for the candidates, without the ranking
// words of the others, which nothing reads: only rows that hold a passing code are searched for their best.
template <typename Code>
size_t select_best_anchors(const Code* rows, size_t n, size_t row_length, const RankedClasses& classes, int32_t q,
                           uint32_t* ranking, int32_t* anchors, Code* codes) {
  const auto floor = static_cast<Code>(std::max(q, 1));
  auto* found = reinterpret_cast<uint32_t*>(anchors);
  const size_t m = rows_with_code_at_least(rows, n, row_length, classes.first, classes.count, floor, found);
  for (size_t i = 0; i < m; ++i) {
    const Code* ranked = rows + size_t{found[i]} * row_length + classes.first;
    const uint32_t position = first_largest_code(ranked, classes.count);
    codes[i] = ranked[position];
    ranking[found[i]] = uint32_t{codes[i]} << kRankShift<Code> | position;
  }
  return m;
}

}  // namespace kivra::detection
