/*
 * Holds a graph's recent run and yield records in two rings under one mutex. Executions push
 * finished records, and readers count them, copy them or take them away. Each of these calls holds
 * the lock from start to end, so both rings are seen at the same moment. The sum of yield time is
 * kept beside the rings and does not use the lock.
 */
#include "graph/profile/run_records.h"

#include <mutex>
#include <new>

#include "options/graph_options.h"
#include "platform/log.h"

namespace kivra {
namespace {

static_assert(sizeof(velkor_nn_run_record_t) == 144 && sizeof(velkor_nn_yield_record_t) == 80);

// The most bytes that a ring of records may take.
constexpr size_t kMostRingBytes = (size_t{1} << 31) - 1;

// Zero or less asks for no growth and so fits. Dividing the limit, and not multiplying the count,
// cannot overflow a 32-bit size_t: at most 14913080 run records of 144 bytes pass, or 26843545
// yield records of 80.
template <typename Record>
bool fits(int32_t wanted) {
  return wanted <= 0 || static_cast<size_t>(wanted) <= kMostRingBytes / sizeof(Record);
}

template <typename Record>
void grow(RecordRing<Record>& ring, int32_t wanted, int line, const char* name) {
  if (wanted <= 0 || static_cast<size_t>(wanted) <= ring.size()) return;
  ring.reserve(static_cast<size_t>(wanted));
  KIVRA_INFO("graph", line, "New %s capacity: %zu\n", name, ring.capacity());
}

}  // namespace

bool RunRecords::apply(const GraphOptions& options) {
  // Both sizes are checked before either ring is touched, so one that is too large changes
  // neither.
  if (!fits<velkor_nn_run_record_t>(options.run_trace_size) ||
      !fits<velkor_nn_yield_record_t>(options.yield_stats_size)) {
    return KIVRA_FAIL(false, "graph", 710, "Run trace of %d or yield stats of %d records do not fit in 2 GiB\n",
                      options.run_trace_size, options.yield_stats_size);
  }
  // Growing moves the slots, so nobody may push or copy meanwhile.
  const std::lock_guard lock(mutex_);
  try {
    // Each ring keeps its records where it cannot grow.
    grow(runs_, options.run_trace_size, 713, "run trace");
    grow(yields_, options.yield_stats_size, 719, "yield stats");
  } catch (const std::bad_alloc&) {
    return KIVRA_FAIL(false, "graph", 716, "No memory for a run trace of %d or yield stats of %d records\n",
                      options.run_trace_size, options.yield_stats_size);
  }
  return true;
}

void RunRecords::add_run(const velkor_nn_run_record_t& run) {
  const std::lock_guard lock(mutex_);
  runs_.push(run);
}

size_t RunRecords::add_yield(const velkor_nn_yield_record_t& yield) {
  const std::lock_guard lock(mutex_);
  yields_.push(yield);
  // Once the ring is full this stays at its capacity, 128 by default, however many more arrive.
  return yields_.size();
}

RunRecords::Counts RunRecords::counts() const {
  const std::lock_guard lock(mutex_);
  return {runs_.size(), yields_.size()};
}

void RunRecords::copy_to(std::span<velkor_nn_run_record_t> runs, std::span<velkor_nn_yield_record_t> yields,
                         Clearing clearing) {
  const std::lock_guard lock(mutex_);
  runs_.copy_to(runs);
  yields_.copy_to(yields);
  // With 5 runs held and room for 3, the 3 oldest are copied. kAll then forgets all 5, while
  // kCopied leaves the 2 newest.
  if (clearing == Clearing::kAll) {
    runs_.clear();
    yields_.clear();
  } else if (clearing == Clearing::kCopied) {
    runs_.drop_oldest(runs.size());
    yields_.drop_oldest(yields.size());
  }
}

void RunRecords::take(std::vector<velkor_nn_run_record_t>& runs, std::vector<velkor_nn_yield_record_t>& yields) {
  const std::lock_guard lock(mutex_);
  // The old sizes are noted before the resize, so that the copies land behind what the caller
  // already had.
  const size_t run_offset = runs.size();
  const size_t yield_offset = yields.size();
  runs.resize(run_offset + runs_.size());
  yields.resize(yield_offset + yields_.size());
  runs_.copy_to(std::span(runs).subspan(run_offset));
  yields_.copy_to(std::span(yields).subspan(yield_offset));
  // Cleared only after both copies, so the rings keep their records if a resize throws.
  runs_.clear();
  yields_.clear();
}

void RunRecords::add_yield_time(const velkor_nn_yield_record_t& yield) {
  yield_microseconds_ += velkor_ticks_to_us(yield.ticks[VELKOR_NN_YIELD_RESTORED] - yield.ticks[VELKOR_NN_YIELD_START]);
}

// The record holds them the other way round.
void RunRecords::update_sched_info(uint32_t first, uint32_t second) {
  const std::lock_guard lock(mutex_);
  // In an empty ring newest() would wrap below zero and, with 128 slots, name slot 127, which
  // holds no record.
  if (runs_.size() == 0) return;
  runs_.newest().scheduling[0] = second;
  runs_.newest().scheduling[1] = first;
}

}  // namespace kivra
