// Writing a row's results for the forms that complete a short row after its own entries, with a filler of their
// own, and the room that their selection needs.
#pragma once

#include <optional>
#include <span>

#include "ops/topk/best_keys.h"
#include "ops/topk/rows.h"
#include "ops_framework/work_area.h"

namespace kivra::topk {

struct KeyRoom {
  WorkArea<RankKey> keys;
};

// Room for rows of `in` whose results fill rows of `values`.
inline KeyRoom plan_row_room(Tensor& values, const Tensor& in) {
  const size_t n = stored_min(values.dim(3), values);
  return {WorkArea<RankKey>(room_for(n, stored_min(in.dim(3), in)))};
}

// put(i, index) for each of the n results, best first; index is nothing at the fillers after the row's own entries.
template <typename Put>
void put_results(std::span<const RankKey> kept, size_t n, Put put) {
  for (size_t i = 0; i < n; ++i) put(i, i < kept.size() ? std::optional<uint32_t>{index_part(kept[i])} : std::nullopt);
}

}  // namespace kivra::topk
