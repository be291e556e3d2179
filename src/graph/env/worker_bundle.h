// The worker threads of one vector context. They are named for the kind of unit that each was started for, but all
// take their jobs from one pipe, so a job must itself lock the unit that it needs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/graph_status.h"
#include "platform/pipe.h"
#include "platform/thread.h"
#include "platform/units.h"

namespace kivra {

// In the order of `velkor_nn_thread_kind_t`.
enum class UnitKind : uint32_t { Sorvik, Dulmar, Fennor };
inline constexpr std::array kAllUnitKinds = {UnitKind::Sorvik, UnitKind::Dulmar, UnitKind::Fennor};

uint32_t hardware_threads(UnitKind kind);

inline uint32_t& count_of(ThreadCounts& counts, UnitKind kind) {
  switch (kind) {
    case UnitKind::Sorvik:
      return counts.sorvik;
    case UnitKind::Dulmar:
      return counts.dulmar;
    case UnitKind::Fennor:
      break;
  }
  return counts.fennor;
}
inline uint32_t count_of(const ThreadCounts& counts, UnitKind kind) {
  ThreadCounts copy = counts;
  return count_of(copy, kind);
}

// Starts a thread that serves the calling one. A priority of 0 puts it just below its creator. Logs a failure.
bool start_worker_thread(Thread& thread, const std::string& name, uint16_t priority, std::function<void()> body,
                         ThreadWork work = ThreadWork::kOwn);

// A single job, whose result its owner polls for. It must not be destroyed while it is busy.
struct WatchedJob {
  std::function<GraphStatus()> work;  // must let no exception escape
  GraphStatus result = GraphStatus::Ok;
  std::atomic<bool> busy = false;
};

class WorkerThreadBundle {
 public:
  // Must let no exception escape.
  using JobFunction = void (*)(void* argument, uint32_t index);

  explicit WorkerThreadBundle(uint32_t vxu);
  // Lets the threads finish the jobs that have been posted.
  ~WorkerThreadBundle();

  // Starts one thread for each that the hardware offers.
  bool launch(uint16_t priority);
  size_t thread_count() const { return threads_.size(); }
  // In the order in which they were started.
  std::vector<tuvro_thread_t> get_thread_ids() const;

  // How many jobs of each kind a graph posts unless its options say otherwise. The three counts are one setting, read
  // and stored whole, so that a reader never meets one count of a change without the others.
  ThreadCounts configured() const { return unpack(configured_.load(std::memory_order_acquire)); }
  void configure(const ThreadCounts& counts) { configured_.store(pack(counts), std::memory_order_release); }

  // Posts `count` calls of `function`, with the indices 0 to `count` - 1.
  void post(JobFunction function, void* argument, uint32_t count);
  // Where there are no units of the kind that the job wants, the calling thread runs it.
  void post_or_run(WatchedJob& job, uint32_t unit_count);

  // Held while a graph posts its jobs. They wait for each other, so another graph's must not come in between.
  std::mutex& posting_mutex() { return posting_mutex_; }

 private:
  static constexpr uint16_t kPipeCapacity = 128;

  struct Job {
    JobFunction function;  // null ends the thread
    void* argument;
    uint32_t index;
  };

  // A count is never more than the hardware's threads of its kind, which a byte holds.
  static constexpr uint32_t kCountBits = 21;
  static constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
  static uint64_t pack(const ThreadCounts& counts) {
    return (counts.sorvik & kCountMask) | (counts.dulmar & kCountMask) << kCountBits |
           (counts.fennor & kCountMask) << 2 * kCountBits;
  }
  static ThreadCounts unpack(uint64_t word) {
    return {static_cast<uint32_t>(word & kCountMask), static_cast<uint32_t>(word >> kCountBits & kCountMask),
            static_cast<uint32_t>(word >> 2 * kCountBits & kCountMask)};
  }

  bool launch_kind(UnitKind kind, uint16_t priority);
  void serve();

  uint32_t vxu_;
  std::atomic<uint64_t> configured_;
  std::mutex posting_mutex_;
  Pipe<Job> pipe_{kPipeCapacity};
  std::deque<Thread> threads_;
};

}  // namespace kivra
