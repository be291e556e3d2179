// The overlap test that every suppression op shares, and the greedy selection built on it.
//
// B suppresses A when inter > t * ((area A + area B) - inter): their IoU exceeds t, written without a division. Corners
// may come in either order. Boxes that only touch, or that have no area, never suppress and are never suppressed, and
// every comparison is an ordered one, so a NaN anywhere suppresses nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "kernels/box_overlap.h"

namespace kivra::detection {

// minNum and maxNum: a NaN gives way to the other operand, and -0 is below +0.
inline float min_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a < b) return a;
  if (b < a) return b;
  return std::signbit(a) ? a : b;
}

inline float max_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a > b) return a;
  if (b > a) return b;
  return std::signbit(a) ? b : a;
}

// A box with its corners put in order, and its area.
struct OrderedBox {
  float lo0, hi0, lo1, hi1, area;
};

inline OrderedBox ordered_box(const float* corners) {
  OrderedBox box{min_num(corners[0], corners[2]), max_num(corners[0], corners[2]), min_num(corners[1], corners[3]),
                 max_num(corners[1], corners[3]), 0.0f};
  box.area = (box.hi0 - box.lo0) * (box.hi1 - box.lo1);
  return box;
}

// maxNum and minNum up to the sign of a zero result, which the overlap test cannot tell apart; without branches.
inline float larger_num(float a, float b) { return a > b || b != b ? a : b; }
inline float smaller_num(float a, float b) { return a < b || b != b ? a : b; }

inline bool suppresses(const OrderedBox& kept, const OrderedBox& candidate, float threshold) {
  const float lo0 = larger_num(candidate.lo0, kept.lo0), hi0 = smaller_num(candidate.hi0, kept.hi0);
  if (lo0 >= hi0) return false;
  const float lo1 = larger_num(candidate.lo1, kept.lo1), hi1 = smaller_num(candidate.hi1, kept.hi1);
  if (lo1 >= hi1) return false;
  if (candidate.area <= 0.0f || kept.area <= 0.0f) return false;
  const float inter = (hi0 - lo0) * (hi1 - lo1);
  return inter > threshold * ((candidate.area + kept.area) - inter);
}

// A candidate of a selection: its box, its place in its class's list, its class and its score.
struct Candidate {
  uint32_t box;
  uint32_t position;
  uint32_t cls;
  float score;
};

// Score descending, then class and position ascending. A NaN score is neither above nor below another.
inline bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  if (a.cls != b.cls) return a.cls < b.cls;
  return a.position < b.position;
}

// A merge sort on the op's own scratch, at least as long as the items; it stays inside its spans even where NaN scores
// make the order inconsistent.
template <typename T, typename Less>
void stable_sort_within(std::span<T> items, std::span<T> scratch, Less less) {
  const size_t n = items.size();
  T* from = items.data();
  T* to = scratch.data();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t start = 0; start < n; start += 2 * width) {
      const size_t middle = std::min(start + width, n), end = std::min(start + 2 * width, n);
      std::merge(from + start, from + middle, from + middle, from + end, to + start, less);
    }
    std::swap(from, to);
  }
  if (from != items.data()) std::copy_n(from, n, items.data());
}

// How the greedy selection keeps candidates. After every comparison with a kept box of the same class that does not
// suppress, a threshold above 0.5 decays by eta (an eta of 1 or more never changes it).
struct GreedyRule {
  float threshold;
  int32_t per_class;  // a class with this many kept boxes takes no more; negative: no limit
  float eta = 1.0f;
  std::optional<float> score_floor = std::nullopt;  // candidates scoring below it are skipped
  bool any_class = false;                           // kept boxes of every class take part, as in the fast forms
};

// Takes candidates in rank order and keeps each that no kept box of its class suppresses, newest first, until `kept`
// is full; answers how many it kept. `order` is any range that yields candidates; `box_of` gives a candidate's box.
//
// Where every class takes part, `columns` may give room for five floats for each kept box. Once the threshold can no
// longer decay, the order of the comparisons no longer matters, and a candidate then meets the kept boxes many at a
// time.
template <typename Order, typename BoxOf>
size_t greedy_select(const Order& order, BoxOf box_of, const GreedyRule& rule, std::span<Candidate> kept,
                     std::span<int32_t> counters, std::span<float> columns = {}) {
  std::fill(counters.begin(), counters.end(), 0);
  float threshold = rule.threshold;
  size_t count = 0;
  const size_t room = kept.size();
  const bool side_by_side = rule.any_class && columns.size() >= 5 * room;
  const BoxColumns boxes = side_by_side ? BoxColumns{columns.data(), columns.data() + room, columns.data() + 2 * room,
                                                     columns.data() + 3 * room, columns.data() + 4 * room}
                                        : BoxColumns{};
  for (const Candidate candidate : order) {
    if (count == kept.size()) break;
    if (counters[candidate.cls] == rule.per_class) continue;
    if (rule.score_floor && *rule.score_floor > candidate.score) continue;
    const OrderedBox box = box_of(candidate);
    bool dropped = false;
    if (side_by_side && !(threshold > 0.5f && rule.eta < 1.0f)) {
      dropped = any_box_suppresses(boxes, count, {box.lo0, box.hi0, box.lo1, box.hi1, box.area}, threshold);
    } else {
      for (size_t i = count; i-- > 0 && !dropped;) {
        if (!rule.any_class && kept[i].cls != candidate.cls) continue;
        dropped = suppresses(box_of(kept[i]), box, threshold);
        if (!dropped && threshold > 0.5f && rule.eta < 1.0f) threshold *= rule.eta;
      }
    }
    if (dropped) continue;
    if (side_by_side) {
      boxes.lo0[count] = box.lo0, boxes.hi0[count] = box.hi0, boxes.lo1[count] = box.lo1, boxes.hi1[count] = box.hi1;
      boxes.area[count] = box.area;
    }
    kept[count++] = candidate;
    ++counters[candidate.cls];
  }
  return count;
}

inline void sort_candidates(std::span<Candidate> items, std::span<Candidate> scratch) {
  stable_sort_within(items, scratch, ranks_before);
}

}  // namespace kivra::detection
