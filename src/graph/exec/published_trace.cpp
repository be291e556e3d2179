/*
 * Keeps the trace being written apart from the one that readers see: `writing_` and
 * `marker_count_` are used without the lock, and whatever readers copy is touched only under
 * `mutex_`. An execution calls `begin`, `mark_subgraph` and `publish` in that order, after
 * `size_like` has sized the buffers that `publish` hands back.
 */
#include "graph/exec/published_trace.h"

#include <mutex>
#include <utility>

#include "sim/clock.h"

namespace kivra {

Event Event::now(std::optional<GraphStatus> status) {
  return {velkor_cycle_count(), static_cast<uint32_t>(velkor_ticks_to_us(velkor_timer_ticks())), status};
}

void PublishedTrace::size_like(const std::array<size_t, kListCount>& entries) {
  const std::lock_guard lock(mutex_);
  shown_ = {};
  shown_ran_ = {};
  for (size_t list = 0; list < kListCount; ++list) shown_entries_[list].assign(entries[list], {});
}

void PublishedTrace::begin(bool marks_subgraphs) {
  writing_ = {.has_run = true, .marks_subgraphs = marks_subgraphs, .start = Event::now()};
  marker_count_ = 0;
}

void PublishedTrace::mark_subgraph(uint32_t subgraph_id) {
  if (!writing_.marks_subgraphs || marker_count_ == kMaxMarkers) return;
  // Once both places are taken, later markers are dropped. Only the low 32 bits of the cycle count
  // are kept.
  writing_.markers[marker_count_++] = {static_cast<uint32_t>(velkor_cycle_count()), subgraph_id};
}

void PublishedTrace::publish(GraphStatus status, const std::array<std::vector<EntryTrace>*, kListCount>& written,
                             const std::array<uint32_t, kListCount>& ran) {
  // Taken before the lock, so that a wait for a reader does not lengthen the execution's time.
  writing_.end = Event::now(status);
  const std::lock_guard lock(mutex_);
  shown_ = writing_;
  for (size_t list = 0; list < kListCount; ++list) std::swap(*written[list], shown_entries_[list]);
  shown_ran_ = ran;
}

PublishedTrace::Snapshot PublishedTrace::read() const {
  Snapshot copy;
  const std::lock_guard lock(mutex_);
  copy.frame = shown_;
  for (size_t list = 0; list < kListCount; ++list) {
    const auto first = shown_entries_[list].begin();
    // Places past the count may still hold times of an older execution, as swapping clears
    // nothing.
    copy.entries[list].assign(first, first + shown_ran_[list]);
  }
  return copy;
}

PublishedTrace::Counts PublishedTrace::counts() const {
  const std::lock_guard lock(mutex_);
  return {shown_, shown_ran_};
}

}  // namespace kivra
