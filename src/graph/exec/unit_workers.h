// While the calling thread walks a graph's main list, jobs on the environment's threads walk the other three. Each job
// locks the unit that its list needs, drains the list together with the other jobs of its kind, and unlocks the unit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "graph/exec/run_lists.h"
#include "graph/exec/stop_word.h"
#include "ops_framework/exclusive_state.h"
#include "platform/api_log.h"
#include "platform/lock_order.h"
#include "platform/units.h"

namespace kivra {

class Executor;
class VelkorNNEnv;
class WorkerThreadBundle;
enum class UnitKind : uint32_t;
struct GraphOptions;

// Whether the matrix ops have workers of their own.
bool is_dulmar_threaded(const GraphOptions& options);

// The vector context that the graph runs on.
uint32_t vxu_of(const GraphOptions& options);
// Whether the environment has worker threads for that vector context, with a line where it has none.
bool serves_vxu(const VelkorNNEnv& env, uint32_t vxu);

// How many threads of a kind the graph uses: what its options say, or else what the environment's counts say.
uint32_t threads_for(UnitKind kind, const GraphOptions& options, const ThreadCounts& environment);
// Checks the thread counts among the options, each beside the others that the graph will use with it, its own or the
// environment's, and resolves those that ask for the default.
bool update_bkgrnd_worker_counts(GraphOptions& options, const VelkorNNEnv& env);

class UnitWorkers {
 public:
  explicit UnitWorkers(Executor& executor) : executor_(executor) {}

  // For the load: every list that has ops gets as many threads as the hardware has for it.
  void init_arch_thread_counts(uint32_t vector_ops, uint32_t matrix_ops, uint32_t eltwise_ops);
  uint32_t thread_count(ListType list) const { return thread_counts_[static_cast<size_t>(list)]; }
  nn_exclusive_state& exclusive_state() { return exclusive_state_; }

  // Posts jobs for the lists that have entries left, as many as the graph's options say or else `counts`, the
  // environment's counts as the execution read them. A job that fails raises `main_stop`, and one that an exception
  // ends sets `thrown` too. Fails, with nothing posted, when such a list would have nobody to walk it, or when the
  // counts together ask for more threads than there are.
  GraphStatus start(const VelkorNNEnv& env, const ThreadCounts& counts, StopWord& main_stop, std::atomic<bool>& thrown);

  // Has every job leave its list at the next opportunity, and waits for that. Answers the first failure among them.
  GraphStatus sync();
  // Has them leave without waiting for it, ahead of a yield: only the next `start` takes their lists up again.
  void request_bkgrnd_yield();

 private:
  bool init_active_thread_counts(const ThreadCounts& environment);
  bool has_entries_left(ListType list) const;
  bool is_interrupted() const;
  void post_jobs(WorkerThreadBundle& bundle, const ThreadCounts& environment);

  template <GraphStatus (UnitWorkers::*Work)(uint32_t index)>
  static void run_job(void* self, uint32_t index);
  GraphStatus exec_vec_worker(uint32_t index);
  GraphStatus exec_mtx_worker(uint32_t index);
  GraphStatus exec_elt_worker(uint32_t index);
  GraphStatus drain(ListType list, ListType unit, uint32_t index);
  void handle_bkgrnd_error(GraphStatus status);

  Executor& executor_;
  std::array<uint32_t, kListCount> thread_counts_ = {1, 0, 0, 0};
  nn_exclusive_state exclusive_state_;

  StopWord* main_stop_ = nullptr;
  std::atomic<bool>* thrown_ = nullptr;
  StopWord stop_;
  std::atomic<uint32_t> active_jobs_ = 0;
  std::atomic<GraphStatus> first_failure_ = GraphStatus::Ok;
  // What the execution holds, which its jobs count as holding too.
  lock_order::Snapshot holdings_;
  // The log of the call that runs the execution, which its jobs' lines reach too.
  vrek::SharedApiLog call_log_;
};

}  // namespace kivra
