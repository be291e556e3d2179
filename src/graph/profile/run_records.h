// What a graph remembers of its executions as a whole: when each stage of the recent ones was reached, and their
// yields.
//
// Any thread may read the run and yield records while the graph executes. An execution fills each record where only
// it sees it and adds it whole, under a short lock that the readers take too, so that no reader waits for an
// execution or sees a record half written.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <span>
#include <vector>

#include "graph/profile/record_ring.h"
#include "platform/lock_order.h"
#include "sim/clock.h"

namespace kivra {

struct GraphOptions;

// Notes the time in a run record or a yield record.
template <typename Record>
void stamp(Record& record, int stage) {
  record.ticks[stage] = velkor_timer_ticks();
  record.cycles[stage] = velkor_cycle_count();
}

class RunRecords {
 public:
  static constexpr size_t kDefaultCapacity = 128;

  // Grows the rings to the sizes that the options ask for, or answers false, with the rings as they were, where a ring
  // would take 2 GiB or more, which a 32-bit machine cannot give it, or where memory does not hold it.
  bool apply(const GraphOptions& options);

  void add_run(const velkor_nn_run_record_t& run);
  // Answers how many yield records there are now.
  size_t add_yield(const velkor_nn_yield_record_t& yield);

  struct Counts {
    size_t runs;
    size_t yields;
  };
  Counts counts() const;

  // What a copy leaves in the rings. A caller that counted the records first and gives room for that many forgets only
  // what it copied, so that a record that arrived between the count and the copy waits for the next read.
  enum class Clearing : uint8_t { kNone, kAll, kCopied };
  // Oldest first, as many of each as fit, from one moment, and then cleared as `clearing` says, under the same hold.
  void copy_to(std::span<velkor_nn_run_record_t> runs, std::span<velkor_nn_yield_record_t> yields, Clearing clearing);
  // All of them, oldest first, appended to `runs` and `yields`, and then cleared, under one hold: what the rings held
  // at that moment is read once, and whatever arrives later waits for the next read.
  void take(std::vector<velkor_nn_run_record_t>& runs, std::vector<velkor_nn_yield_record_t>& yields);

  // Microseconds that the last execution spent in yields.
  uint64_t get_yield_time() const { return yield_microseconds_; }
  void reset_yield_time() { yield_microseconds_ = 0; }
  void add_yield_time(const velkor_nn_yield_record_t& yield);

  // Executions that got their VTCM, whatever their result.
  uint32_t get_exec_counter() const { return execution_count_; }
  void count_execution() { ++execution_count_; }

  // Leaves two words of a scheduler's in the record of the latest execution, if there has been one.
  void update_sched_info(uint32_t first, uint32_t second);

 private:
  // Over the rings.
  mutable RankedMutex mutex_{LockRank::kGraphRecords, "a graph's run records"};
  RecordRing<velkor_nn_run_record_t> runs_{kDefaultCapacity};
  RecordRing<velkor_nn_yield_record_t> yields_{kDefaultCapacity};

  uint64_t yield_microseconds_ = 0;
  uint32_t execution_count_ = 0;
};

}  // namespace kivra
