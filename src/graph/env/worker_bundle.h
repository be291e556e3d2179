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

namespace kivra {

// In the order of `velkor_nn_thread_kind_t`.
enum class UnitKind : uint32_t { Sorvik, Dulmar, Fennor };
inline constexpr std::array kAllUnitKinds = {UnitKind::Sorvik, UnitKind::Dulmar, UnitKind::Fennor};

uint32_t hardware_threads(UnitKind kind);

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

  // How many jobs of a kind a graph posts unless its options say otherwise.
  uint32_t configured(UnitKind kind) const { return configured_[static_cast<size_t>(kind)]; }
  void configure(UnitKind kind, uint32_t count) { configured_[static_cast<size_t>(kind)] = count; }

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

  bool launch_kind(UnitKind kind, uint16_t priority);
  void serve();

  uint32_t vxu_;
  std::array<std::atomic<uint32_t>, kAllUnitKinds.size()> configured_;
  std::mutex posting_mutex_;
  Pipe<Job> pipe_{kPipeCapacity};
  std::deque<Thread> threads_;
};

}  // namespace kivra
