/*
 * Spreads the stages of a load's segments over worker threads, or runs them in a fixed order on
 * the calling thread. The workers share one set of counters under one mutex: each takes a job,
 * drops the lock to run it, then records the result and wakes the waiters. The first failure stops
 * the handing out of jobs, while those already running still finish.
 */
#include "graph/load/segment_scheduler.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/lock_order.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace kivra {
namespace {

constexpr char kSource[] = "deser_concurrent";

class SegmentScheduler {
 public:
  SegmentScheduler(size_t segment_count, const SegmentJob& job) : job_(job), deserialized_(segment_count, false) {}

  // Takes jobs until there are none left for anyone.
  void work() {
    std::unique_lock lock(mutex_);
    while (!failed(status_) && next_compile_ < deserialized_.size()) {
      const std::optional<Job> job = take_job();
      if (!job) {
        // No job to take means that one is still running: every read has been handed out, and the
        // next fixup is either under way or waits for a read that is. So a finish will come, and
        // as it changes the count under the lock, it cannot be missed.
        const uint64_t seen = finished_;
        progress_.wait(lock, {LockRank::kLeaf, lock_order::kAfterEveryKey, this, "the segments of a load"},
                       [&] { return finished_ != seen; });
        continue;
      }
      // Run unlocked, or the segments would be handled one at a time.
      lock.unlock();
      const GraphStatus status = job_(job->stage, job->segment);
      lock.lock();
      finish(*job, status);
      ++finished_;
      progress_.notify_all();
    }
  }

  GraphStatus status() const { return status_; }

 private:
  struct Job {
    SegmentStage stage;
    size_t segment;
  };

  // Later stages go first, which keeps a segment moving while its objects are still in the cache.
  std::optional<Job> take_job() {
    if (next_compile_ < fixed_up_) return Job{SegmentStage::Compile, next_compile_++};
    // The index is in range, because `work` found `next_compile_` below the segment count and here
    // it equals `fixed_up_`. If segment 1 is read before segment 0, it waits here until 0 is read
    // and fixed up.
    if (next_fixup_ == fixed_up_ && deserialized_[next_fixup_]) return Job{SegmentStage::FixUp, next_fixup_++};
    if (next_deserialize_ < deserialized_.size()) return Job{SegmentStage::Deserialize, next_deserialize_++};
    return std::nullopt;
  }

  void finish(Job job, GraphStatus status) {
    // Keeps the first failure: jobs that were running at the time may still finish with success or
    // another error.
    if (!failed(status_)) status_ = status;
    if (job.stage == SegmentStage::Deserialize) deserialized_[job.segment] = true;
    if (job.stage == SegmentStage::FixUp) ++fixed_up_;
  }

  const SegmentJob& job_;
  std::mutex mutex_;
  // Jobs of this load that the waiting thread handed out, which hold what it holds.
  RankedCondition progress_;
  uint64_t finished_ = 0;  // jobs, so that a waiter sees that one finished since it began to wait
  GraphStatus status_ = GraphStatus::Ok;
  std::vector<bool> deserialized_;
  size_t fixed_up_ = 0;
  size_t next_deserialize_ = 0;
  size_t next_fixup_ = 0;
  size_t next_compile_ = 0;
};

}  // namespace

GraphStatus run_segments_on_threads(size_t segment_count, size_t thread_count, const SegmentJob& job) {
  SegmentScheduler scheduler(segment_count, job);
  {
    std::vector<Thread> workers(thread_count);
    for (size_t i = 0; i < thread_count; ++i) {
      const auto work = [&scheduler] { scheduler.work(); };
      if (workers[i].start("thr_deser_" + std::to_string(i), {}, work, ThreadWork::kForThisCall) != 0) {
        KIVRA_ERROR("os_worker_thread_pool", 84, "nn_thread_create failed\n");
      }
    }
    // If only some threads start, they share all the jobs; if none does, or none was asked for,
    // the caller does them.
    if (std::ranges::none_of(workers, &Thread::started)) scheduler.work();
  }
  // `status()` takes no lock, so it is read only after the block above has destroyed the workers.
  if (failed(scheduler.status())) {
    KIVRA_ERROR(kSource, 440, "Concurrent deserialization failed with status: %d\n",
                static_cast<int>(scheduler.status()));
  }
  return scheduler.status();
}

GraphStatus run_segments_serially(size_t segment_count, size_t thread_count, const SegmentJob& job) {
  KIVRA_WARNING(kSource, 428, "Running concurrent deserialization in debug mode with %zu threads\n\n", thread_count);
  size_t turn = 0;
  for (size_t first = 0; first < segment_count; first += thread_count) {
    // With 10 segments and 4 threads the order is 3, 2, 1, 0, 7, 6, 5, 4, 9, 8. Testing before the
    // decrement keeps the body from seeing a wrapped index when `first` is 0.
    for (size_t i = std::min(first + thread_count, segment_count); i-- > first;) {
      KIVRA_DEBUG(kSource, 262, "deserialize(iseg=%zu, ithread=%zu)\n\n", i, turn++ % thread_count);
      if (const GraphStatus status = job(SegmentStage::Deserialize, i); failed(status)) {
        return KIVRA_FAIL(status, kSource, 266, "Error %d deserializing segment %zu\n", static_cast<int>(status), i);
      }
    }
  }
  for (size_t i = 0; i < segment_count; ++i) {
    if (const GraphStatus status = job(SegmentStage::FixUp, i); failed(status)) {
      return KIVRA_FAIL(status, kSource, 278, "Error %d processing fixups, segment %zu\n", static_cast<int>(status), i);
    }
  }
  for (size_t i = 0; i < segment_count; ++i) {
    if (const GraphStatus status = job(SegmentStage::Compile, i); failed(status)) {
      return KIVRA_FAIL(status, kSource, 288, "Error %d compiling segment %zu\n", static_cast<int>(status), i);
    }
  }
  return GraphStatus::Ok;
}

}  // namespace kivra
