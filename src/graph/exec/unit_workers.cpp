/*
 * Walks a graph's background lists on the worker threads of a bundle. `start` settles the thread
 * counts, sets what the jobs will read and posts them through `post_jobs`. Each job enters at
 * `run_job`, which calls the method for its unit; that one takes the unit and calls `drain` to
 * walk the list. A failure travels two ways: `main_stop_` tells the main list to end, and
 * `first_failure_` keeps the status until `sync` collects it. Jobs use this object until they have
 * counted `active_jobs_` down, so it has to outlive them.
 */
#include "graph/exec/unit_workers.h"

#include <algorithm>
#include <numeric>

#include "graph/env/environment.h"
#include "graph/exec/list_executors.h"
#include "graph/exec/op_exceptions.h"
#include "graph/graph.h"
#include "graph/held_here.h"
#include "platform/lock_order.h"
#include "platform/scope_guard.h"
#include "platform/sync.h"
#include "platform/units.h"

namespace kivra {
namespace {

constexpr const char* kSource = "graph";

// The vector and eltwise workers each take one.
constexpr uint32_t kMaxVectorContexts = 8;

const char* name_of(ListType list) {
  // The names stand in the order of the values of `ListType`, which index them.
  return std::array{"main", "vector", "matrix", "eltwise"}[static_cast<size_t>(list)];
}

}  // namespace

// Only a negative option falls back to the environment: with 4 threads there, -1 gives 4, while 0
// gives 0 and 2 gives 2.
uint32_t threads_for(UnitKind kind, const GraphOptions& options, const ThreadCounts& environment) {
  const std::array by_kind = {options.sorvik_threads, options.dulmar_bg_threads, options.fennor_threads};
  const int32_t option = by_kind[static_cast<size_t>(kind)];
  return option < 0 ? count_of(environment, kind) : static_cast<uint32_t>(option);
}

bool is_dulmar_threaded(const GraphOptions& options) { return options.dulmar_type == "bg"; }

uint32_t vxu_of(const GraphOptions& options) { return static_cast<uint32_t>(std::max(options.vxu, 0)); }

bool serves_vxu(const VelkorNNEnv& env, uint32_t vxu) {
  return env.has_bundle(vxu) || KIVRA_FAIL(false, kSource, 396, "VXU assignment exceeds number of VXUs available.\n");
}

bool update_bkgrnd_worker_counts(GraphOptions& options, const VelkorNNEnv& env) {
  // The counts that the graph will use together: its own where its options give them, or else the environment's.
  const std::array own = {&options.sorvik_threads, &options.dulmar_bg_threads, &options.fennor_threads};
  // Filled completely before the first check, because `check_threads` weighs each count beside all
  // the others.
  ThreadCounts configuration = env.threads(vxu_of(options));
  for (const UnitKind kind : kAllUnitKinds) {
    const int32_t option = *own[static_cast<size_t>(kind)];
    if (option >= 0) count_of(configuration, kind) = resolved_threads(kind, static_cast<uint32_t>(option));
  }
  // A vector or Fennor count of 0 asks nothing of the hardware.
  for (const UnitKind kind : {UnitKind::Sorvik, UnitKind::Fennor, UnitKind::Dulmar}) {
    int32_t& option = *own[static_cast<size_t>(kind)];
    // A negative option is left as it is, so that `threads_for` goes on following the
    // environment's count at each execution. A matrix count of 0 is still checked.
    if (option < 0 || (option == 0 && kind != UnitKind::Dulmar)) continue;
    const std::optional<uint32_t> count = check_threads(kind, count_of(configuration, kind), configuration);
    if (!count) return false;
    // Written back at once, so when a later kind fails, the options checked before it already hold
    // their resolved counts.
    option = static_cast<int32_t>(*count);
  }
  return true;
}

void UnitWorkers::init_arch_thread_counts(uint32_t vector_ops, uint32_t matrix_ops, uint32_t eltwise_ops) {
  // Hardware without a matrix thread lends the matrix list one of its vector threads.
  const uint32_t matrix_threads = std::max(hardware_threads(UnitKind::Dulmar), 1u);
  // In the order of `ListType`, with the calling thread as the 1 for the main list. A list without
  // ops gets 0.
  thread_counts_ = {1, vector_ops ? hardware_threads(UnitKind::Sorvik) : 0, matrix_ops ? matrix_threads : 0,
                    eltwise_ops ? hardware_threads(UnitKind::Fennor) : 0};
  const auto& [main, vector, matrix, eltwise] = thread_counts_;
  KIVRA_INFO(kSource, 2370, "%u: Arch counts sorvik %u mtx %u fennor %u (ops vec=%u mtx=%u elt=%u).\n",
             executor_.graph().id(), vector, matrix, eltwise, vector_ops, matrix_ops, eltwise_ops);
}

bool UnitWorkers::init_active_thread_counts(const ThreadCounts& environment) {
  const GraphOptions& options = executor_.options();
  const RunLists& lists = executor_.run_lists();
  thread_counts_ = {1, 0, 0, 0};

  auto& [main, vector, matrix, eltwise] = thread_counts_;
  if (lists[ListType::Eltwise].has_ops()) eltwise = threads_for(UnitKind::Fennor, options, environment);
  if (lists[ListType::Vector].has_ops()) {
    // The eltwise count has to be known first, since it lowers the limit here: with 3 eltwise
    // threads, a wish for 6 vector threads gives min(6, 8 - 3) = 5.
    vector = std::min(threads_for(UnitKind::Sorvik, options, environment), kMaxVectorContexts - eltwise);
  }
  // Without matrix threads of its own the graph keeps a matrix count of 0, and `start` then
  // refuses a matrix list that still has entries.
  if (lists[ListType::Matrix].has_ops() && is_dulmar_threaded(options)) {
    matrix = threads_for(UnitKind::Dulmar, options, environment);
  }
  const uint32_t id = executor_.graph().id();
  KIVRA_INFO(kSource, 2351, "%u: Counts sorvik %u mtx %u fennor %u.\n", id, vector, matrix, eltwise);
  // The graph's own counts were judged beside the environment's as they were then, which may have changed since.
  if (has_threads_for({.sorvik = vector, .dulmar = matrix, .fennor = eltwise})) return true;
  return KIVRA_FAIL(false, kSource, __LINE__,
                    "%u: %u vector and %u matrix threads are more than the hardware's %u vector threads, which the "
                    "matrix list borrows from\n",
                    id, vector, matrix, hardware_threads(UnitKind::Sorvik));
}

bool UnitWorkers::has_entries_left(ListType type) const {
  const RunListSet& list = executor_.run_lists()[type];
  return list.index.load(std::memory_order_relaxed) < list.entries.size();
}

// The main list's other reasons, done and yield, do not count here; the workers hear of those
// through their own stop word.
bool UnitWorkers::is_interrupted() const {
  return stop_.any() || main_stop_->has(StopWord::kAbort) || main_stop_->has(StopWord::kFailed);
}

GraphStatus UnitWorkers::start(const VelkorNNEnv& env, const ThreadCounts& counts, StopWord& main_stop,
                               std::atomic<bool>& thrown) {
  const uint32_t vxu = vxu_of(executor_.options());
  KIVRA_INFO(kSource, 2387, "%u: Starting vec workers on VXU %u.\n", executor_.graph().id(), vxu);
  WorkerThreadBundle& bundle = env.bundle(vxu);
  if (!init_active_thread_counts(counts)) return GraphStatus::Failed;
  // All that a job reads is set from here on down to `post_jobs`, since a job may run as soon as
  // it is posted. Clearing `stop_` also takes back the `kDone` of an earlier `sync` or yield,
  // without which the new jobs would be told to leave at once.
  main_stop_ = &main_stop;
  thrown_ = &thrown;
  stop_.clear();
  holdings_.take();
  call_log_ = vrek::currentLog();
  // The sum includes the main thread: counts of 1, 4, 1 and 0 make 6.
  exclusive_state_.init(std::reduce(thread_counts_.begin(), thread_counts_.end()), [this] { return is_interrupted(); });

  for (const ListType list : kBackgroundLists) {
    // Entries that nobody walks would leave their checkpoints uncounted, so this is refused before
    // anything is posted.
    if (has_entries_left(list) && (thread_count(list) == 0 || bundle.thread_count() == 0)) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, 2391, "No worker threads for the %s list\n", name_of(list));
    }
  }
  post_jobs(bundle, counts);
  return GraphStatus::Ok;
}

void UnitWorkers::post_jobs(WorkerThreadBundle& bundle, const ThreadCounts& environment) {
  // Waking a thread costs more than most ops do, so a list with nothing left gets no jobs.
  const auto jobs_for = [&](ListType list) { return has_entries_left(list) ? thread_count(list) : 0; };
  const uint32_t vector = jobs_for(ListType::Vector);
  const uint32_t matrix = jobs_for(ListType::Matrix);
  // With no eltwise ops, the eltwise threads help with the vector list, provided that it gets jobs
  // at all. `exec_elt_worker` makes the same `has_ops` test to choose its list, so the two must
  // stay in step.
  const bool eltwise_helps = vector != 0 && !executor_.run_lists()[ListType::Eltwise].has_ops();
  const uint32_t eltwise =
      eltwise_helps ? threads_for(UnitKind::Fennor, executor_.options(), environment) : jobs_for(ListType::Eltwise);

  // Set before the first post: a job that ended sooner would count down from a number that does
  // not include it.
  active_jobs_ = vector + matrix + eltwise;
  const std::lock_guard lock(bundle.posting_mutex());
  // The matrix job goes first: where it borrows a vector thread, it must not be the one that is left waiting.
  bundle.post(run_job<&UnitWorkers::exec_mtx_worker>, this, matrix);
  bundle.post(run_job<&UnitWorkers::exec_vec_worker>, this, vector);
  bundle.post(run_job<&UnitWorkers::exec_elt_worker>, this, eltwise);
  KIVRA_LOG_RAW(VELKOR_LOG_INFO, "%u: Started %u vec workers, %u matrix workers, %u eltwise workers\n",
                executor_.graph().id(), vector, matrix, eltwise);
}

GraphStatus UnitWorkers::sync() {
  // Jobs may leave with entries unrun; the list's index stays where it is, and a later `start`
  // posts jobs for what is left.
  stop_.raise(StopWord::kDone);
  const Polling polling({LockRank::kLeaf, lock_order::kAfterEveryKey, this, "the jobs of an execution"});
  while (active_jobs_ != 0) polling.pause();
  KIVRA_LOG_RAW(VELKOR_LOG_INFO, "%u: Vec workers synced.\n", executor_.graph().id());
  // Taking the failure out also resets it, so that the next execution does not report it again.
  return first_failure_.exchange(GraphStatus::Ok);
}

void UnitWorkers::request_bkgrnd_yield() {
  // The jobs are still counted in `active_jobs_` after this, and only `sync` waits for them.
  stop_.raise(StopWord::kDone);
  KIVRA_INFO(kSource, 4298, "%u: Background yield requested.\n", executor_.graph().id());
}

template <GraphStatus (UnitWorkers::*Work)(uint32_t)>
void UnitWorkers::run_job(void* self, uint32_t index) {
  auto& workers = *static_cast<UnitWorkers*>(self);
  {
    // Both guards refer to the execution's state, so their block has to close before the count
    // goes down below.
    const lock_order::WorkingFor working(&workers.holdings_);
    const vrek::BoundLog bound(workers.call_log_);
    if (const GraphStatus status = (workers.*Work)(index); failed(status)) {
      KIVRA_ERROR(kSource, 2295, "Thread: %x:  Got error %d\n", tuvro_thread_get_id(), to_result(status));
      workers.handle_bkgrnd_error(status);
    }
    KIVRA_INFO(kSource, 2300, "Thread[%u]: %x:  Done\n", index, tuvro_thread_get_id());
  }
  // The graph may be gone right after this.
  --workers.active_jobs_;
}

void UnitWorkers::handle_bkgrnd_error(GraphStatus status) {
  GraphStatus none = GraphStatus::Ok;
  // Only the first failure is kept, as the exchange succeeds only while the value is still `Ok`.
  // It is stored before the stop is raised and before the job counts itself out, so `sync` finds
  // it.
  first_failure_.compare_exchange_strong(none, status);
  main_stop_->raise(StopWord::kFailed);
}

// `type` is the list to walk and `unit` the kind of thread that the trace shows. They differ only
// where eltwise threads walk the vector list.
GraphStatus UnitWorkers::drain(ListType type, ListType unit, uint32_t index) {
  KIVRA_LOG_RAW(VELKOR_LOG_INFO, "Thread[%u]: %x:  Starting single-graph %s kernel (high priority)\n", index,
                tuvro_thread_get_id(), name_of(type));
  RunListSet& list = executor_.run_lists()[type];
  // A sole matrix job shares its list with no other worker, so it can take the executor for a
  // single walker. Other lists use the shared one even with one thread.
  const bool alone = type == ListType::Matrix && thread_count(type) == 1;
  return catching_exceptions(*thrown_, [&] {
    uint32_t wait_cycles = 0;
    return alone ? continue_execution_fast(executor_, list, stop_, wait_cycles, thread_word(unit, index))
                 : continue_execution_bkgrnd_thread(executor_, list, stop_, thread_word(unit, index));
  });
}

GraphStatus UnitWorkers::exec_vec_worker(uint32_t index) {
  os_vector_acquire(executor_.multicore().core_id());
  const ScopeGuard release(os_vector_release);
  return drain(ListType::Vector, ListType::Vector, index);
}

GraphStatus UnitWorkers::exec_mtx_worker(uint32_t index) {
  // A failure to lock goes back through `run_job` like that of an op, and so stops the main list
  // too.
  if (const GraphStatus status = executor_.dulmar().lock(); failed(status)) return status;
  const uint32_t id = executor_.graph().id();
  KIVRA_INFO(kSource, 2252, "g%u: Starting matrix list exec.\n", id);
  const GraphStatus status = drain(ListType::Matrix, ListType::Matrix, index);
  KIVRA_INFO(kSource, 2255, "g%u: Matrix list err: %d\n", id, to_result(status));
  const GraphStatus unlocked = executor_.dulmar().unlock();
  // The unit is unlocked whatever the list answered, and the list's own failure takes precedence
  // over that of unlocking.
  return failed(status) ? status : unlocked;
}

GraphStatus UnitWorkers::exec_elt_worker(uint32_t index) {
  // Needed on both paths below, for eltwise threads hold a vector context even when they walk the
  // eltwise list. The guard gives it back on each return, after the eltwise unit is released.
  os_vector_acquire(executor_.multicore().core_id());
  const ScopeGuard release(os_vector_release);
  const uint32_t id = executor_.graph().id();
  if (!executor_.run_lists()[ListType::Eltwise].has_ops()) {
    KIVRA_INFO(kSource, 2277, "g%u: Starting vector list exec on eltwise threads.\n", id);
    return drain(ListType::Vector, ListType::Eltwise, index);
  }

  if (os_eltwise_acquire() != 0) return GraphStatus::Failed;
  KIVRA_INFO(kSource, 2269, "g%u: Starting eltwise list exec.\n", id);
  const GraphStatus status = drain(ListType::Eltwise, ListType::Eltwise, index);
  return os_eltwise_release() == 0 ? status : GraphStatus::Failed;
}

}  // namespace kivra
