/*
 * Spreads one op over the run lists as numbered slices. The constructor lays out a table with an
 * execution word for each slice, compile_for_list hands out entries that point into it, and
 * run_slice later calls the target with the stored word. The target must be set before compiling,
 * and it is compiled once for each round of the leading list's slices, with the result shared by
 * all lists.
 */
#include "graph/runtime_ops/slice_dispatch_op.h"

#include <algorithm>
#include <numeric>

#include "platform/log.h"
#include "tensors/serial/deserz.h"

namespace kivra {
namespace {

constexpr const char* kSource = "slice_dispatch_op";

}  // namespace

SliceDispatchOp::SliceDispatchOp(const SliceCounts& counts) : counts_(counts) {
  // Summed in 64 bits, so that huge counts cannot wrap round to a small total and overrun the
  // table.
  if (std::accumulate(counts.begin(), counts.end(), uint64_t{0}) > kMaxSlices) throw deser_error("too many slices");
  KIVRA_DEBUG(kSource, 97, "create dispatch %p table %p\n", static_cast<void*>(this), static_cast<void*>(&table_));

  // Only an op that takes the main thread too is told which list each slice is in.
  const bool names_lists = slice_count(ListType::Main) != 0;
  if (names_lists) KIVRA_DEBUG(kSource, 38, "dispatch init table %p\n", static_cast<void*>(&table_));
  auto slice = table_.begin();
  for (size_t list = 0; list < kListCount; ++list) {
    const ListType named_list = names_lists ? static_cast<ListType>(list) : ListType::Main;
    // The index restarts for each list: counts {2, 3, 0, 0} fill entries 0 and 1 with slices 0 and
    // 1 of 2, then entries 2 to 4 with slices 0 to 2 of 3.
    for (uint32_t index = 0; index < counts[list]; ++index) *slice++ = {this, OsS(index, counts[list], named_list)};
  }
}

GraphStatus SliceDispatchOp::execute(GraphHandle&, OsS) const {
  return KIVRA_FAIL(GraphStatus::Failed, kSource, 64, "should never be called\n");
}

CompiledOp SliceDispatchOp::compile_for_list(GraphHandle& graph, ListType type) const {
  const auto list = static_cast<size_t>(type);
  const uint32_t count = counts_[list];
  if (count == 0) throw deser_error("sliced op in a list that has none of its slices");

  // Never reset: the remainder by `count` starts a new round when the lists are compiled again.
  const uint32_t taken = taken_[list]++;
  KIVRA_DEBUG(kSource, 30, "dispatch init %u of %u for %zu\n", taken, count, list);
  // Entries of other lists may be handed out earlier, since run_slice reads the compiled target
  // only when it runs.
  if (taken % count == 0 && type == leading_list()) compiled_target_ = target_->compile_sliced(graph, count);

  // Skips the slices of the lists before this one. With {2, 3, 0, 0}, the fifth request for list 1
  // has taken = 4 and gets entry 2 + 4 % 3 = 3. The entry points into this op, which must
  // therefore stay in place.
  const uint32_t first = std::reduce(counts_.begin(), counts_.begin() + list);
  return {run_slice, &table_[first + taken % count]};
}

// The list whose first slice has the target compiled for all.
ListType SliceDispatchOp::leading_list() const {
  // Some list has slices here, because compile_for_list has already thrown for a count of zero.
  if (slice_count(ListType::Vector) != 0) return ListType::Vector;
  const auto first_used = std::ranges::find_if(counts_, [](uint32_t count) { return count != 0; });
  return static_cast<ListType>(first_used - counts_.begin());
}

GraphStatus SliceDispatchOp::run_slice(const void* slice, GraphHandle& graph, OsS) {
  const auto& [owner, word] = *static_cast<const Slice*>(slice);
  KIVRA_DEBUG(kSource, 71, "dispatch %p (%u,%d,%u)\n", slice, word.slice_count(), static_cast<int>(word.list()),
              word.slice_index());
  KIVRA_DEBUG(kSource, 133, "dispatch %p from %p\n", static_cast<const void*>(owner), slice);
  // The word from the run list is ignored in favour of the slice's own.
  return owner->compiled_target_(graph, word);
}

}  // namespace kivra
