// How the slices of an op share its work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ranges>

#include "ops_framework/executable.h"
#include "platform/align.h"

namespace kivra {

struct IndexRange {
  size_t first = 0;
  size_t last = 0;  // one past the last index

  constexpr size_t size() const { return last - first; }
  constexpr bool empty() const { return first == last; }
  constexpr auto begin() const { return std::views::iota(first).begin(); }
  constexpr auto end() const { return std::views::iota(last).begin(); }
};

// This slice's share of `count` items, in whole granules. The shares follow each other and cover everything; all but
// the last ones, which may be empty, are equally long.
//
//   for (const size_t row : slice_range(height, slice)) ...
constexpr IndexRange slice_range(size_t count, OsS slice, size_t granule = 1) {
  // Most ops run as one slice, and the division below can cost more than an op that finds nothing to do.
  if (slice.slice_count() <= 1 && slice.slice_index() == 0) return {0, count};
  const size_t share = round_up(ceil_div(count, std::max(slice.slice_count(), 1u)), granule);
  const size_t first = std::min(count, share * slice.slice_index());
  return {first, std::min(count, first + share)};
}

// The same, with shares that differ by at most one item: the first `count mod slices` slices take one more.
constexpr IndexRange balanced_slice_range(size_t count, OsS slice) {
  const size_t slices = std::max(slice.slice_count(), 1u), index = std::min<size_t>(slice.slice_index(), slices);
  const size_t share = count / slices, extra = count % slices;
  return {index * share + std::min(index, extra), (index + 1) * share + std::min(index + 1, extra)};
}

// For work that cannot be shared: the first slice does all of it.
constexpr bool is_first_slice(OsS slice) { return slice.slice_index() == 0; }

}  // namespace kivra
