#include "graph/exec/execution.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "graph/env/environment.h"
#include "graph/exec/execution_writes.h"
#include "graph/exec/list_executors.h"
#include "graph/exec/op_delay.h"
#include "graph/exec/op_exceptions.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "graph/memory/shared_memory_ledger.h"
#include "graph/memory/weight_writes.h"
#include "platform/cache.h"
#include "platform/scope_guard.h"
#include "platform/thread.h"

namespace kivra {
namespace {

constexpr const char* kSource = "graph";
constexpr uint32_t kMainThread = thread_word(ListType::Main, 0);

GraphStatus first_failure(GraphStatus first, GraphStatus second) { return failed(first) ? first : second; }

GraphStatus report_setup_failure(GraphStatus status) {
  return KIVRA_FAIL(status, kSource, 1890, "Failed to setup graph execution environment!\n");
}

size_t kept_bytes(const Executor& executor) {
  return std::min<size_t>(executor.graph().traits().cached_weights_bytes, executor.vtcm().size());
}

}  // namespace

Execution::Execution(Executor& root, VelkorNNEnv& env, const MultiCoreInfo& cores, uint64_t call,
                     std::atomic<bool>& thrown)
    : root_(root),
      running_root_{&root, nullptr},
      env_(env),
      cores_(cores),
      threads_vxu_(vxu_of(root.options())),
      threads_(env.threads(threads_vxu_)),
      stop_(*root.own_stop_word_),
      call_(call),
      thrown_(thrown) {}

GraphStatus Execution::run() {
  stamp(record_, VELKOR_NN_RUN_START);
  // Whole, whatever the result, so that a reader never sees it half written.
  const ScopeGuard keep_record([&] { root_.records().add_run(record_); });
  const ScopeGuard forget_subgraphs([&] { root_.clear_subgraphs(); });

  // Before anything can fail, or the other cores would wait for this one for ever.
  if (const GraphStatus met = root_.meet_other_cores(call_); failed(met)) return met;
  if (const GraphStatus status = check_prepared(root_); failed(status)) return report_setup_failure(status);
  catch_up_with_weight_writes(root_.graph());
  root_.run_number_ = SharedMemoryLedger::begin_run();

  if (root_.options().init_cache_clean) os_cleang();
  if (!update_thread_priority()) return GraphStatus::PriorityNotSet;

  root_.perf().start_sampler();
  const ScopeGuard stop_sampler([&] { root_.perf().stop_sampler(); });
  return run_holding_vtcm();
}

GraphStatus Execution::check_prepared(const Executor& executor) const {
  if (const GraphState state = executor.graph().state(); state != GraphState::Ready) {
    return KIVRA_FAIL(GraphStatus::NotPrepared, kSource, 2590, "execute() when not in PREPARED state. state = %d\n",
                      static_cast<int>(state));
  }
  const RunLists& lists = executor.run_lists();
  if (!lists[ListType::Main].has_ops() && !lists[ListType::Vector].has_ops() && !cores_.enabled) {
    KIVRA_WARNING(kSource, 2600, "No ops to execute?\n");
    return GraphStatus::NothingToExecute;
  }
  return GraphStatus::Ok;
}

bool Execution::update_thread_priority() const {
  const int32_t priority = root_.options().execution_priority;
  KIVRA_INFO(kSource, 4275, "%u: Setting execution priority %d\n", root_.graph().id(), priority);
  if (nn_os_set_current_thread_priority(static_cast<uint32_t>(priority)) == 0) return true;
  return KIVRA_FAIL(false, kSource, 4277, "Failed to set execution thread priority, aborting execute\n");
}

GraphStatus Execution::run_holding_vtcm() {
  stamp(record_, VELKOR_NN_RUN_BEFORE_VTCM);
  VtcmCacheInstance vtcm(*root_.vtcm_slice().request(), env_, vtcm_timeout_us(root_.options()), stop_, call_);
  if (!vtcm.held()) {
    return KIVRA_FAIL(GraphStatus::VtcmNotAcquired, kSource, 1875, "failed to vtcm acquire, cannot execute: %d\n", -1);
  }
  vtcm_ = &vtcm;
  stamp(record_, VELKOR_NN_RUN_AFTER_VTCM);

  const size_t weight_bytes = kept_bytes(root_);
  root_.cached_weights().recover(root_.vtcm().first(weight_bytes), vtcm.use_before());
  const ExecutionWrites writes(root_);
  root_.writes_ = &writes;
  const ScopeGuard done_writing([&] { root_.writes_ = nullptr; });
  writes.starts_running(weight_bytes);
  const GraphStatus status = run_holding_dulmar();
  // Where the VTCM went meanwhile and was not had again, so did the weights.
  root_.cached_weights().seal(!failed(status) && vtcm.held(), vtcm.use());

  stamp(record_, VELKOR_NN_RUN_END);
  root_.records().count_execution();
  return first_failure(status, vtcm.release());
}

GraphStatus Execution::run_holding_dulmar() {
  stamp(record_, VELKOR_NN_RUN_BEFORE_DULMAR);
  if (!root_.dulmar().toggle_power(true)) return GraphStatus::DulmarPowerFailed;

  GraphStatus status = catching_exceptions(thrown_, [&] {
    const GraphStatus set_up = do_graph_env_setup(root_);
    stamp(record_, VELKOR_NN_RUN_AFTER_DULMAR);
    return failed(set_up) ? report_setup_failure(set_up) : run_measured();
  });

  status = first_failure(status, hold_dulmar(false));
  return first_failure(status, root_.dulmar().toggle_power(false) ? GraphStatus::Ok : GraphStatus::DulmarPowerFailed);
}

GraphStatus Execution::run_measured() {
  const uint32_t core = cores_.core_id;
  const uint32_t vxu = vxu_of(root_.options());
  KIVRA_INFO(kSource, 1915, "c%u:%u g%u: Start execution\n", core, vxu, root_.graph().id());
  root_.perf().start();
  stamp(record_, VELKOR_NN_RUN_BEFORE_OPS);
  const GraphStatus status = do_execute_graph_stack(root_);
  stamp(record_, VELKOR_NN_RUN_AFTER_OPS);
  root_.perf().sample();
  KIVRA_INFO(kSource, 1931, "c%u:%u g%u: Finish execution\n", core, vxu, root_.graph().id());

  if (!failed(status) && root_.options().chkpt_check && !root_.run_lists().checkpoints().all_zero()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1986,
                      "There is a non-zero checkpoint. This may indicate a race condition in the graph.\n");
  }
  return status;
}

GraphStatus Execution::hold_dulmar(bool hold) {
  if (hold == holds_dulmar_) return GraphStatus::Ok;
  const GraphStatus status = hold ? root_.dulmar().lock() : root_.dulmar().unlock();
  const bool was_held = std::exchange(holds_dulmar_, hold && !failed(status));
  if (holds_dulmar_ && !was_held) lock_order::acquired({LockRank::kMatrixUnit, 0, &holds_dulmar_, "matrix unit"});
  if (!holds_dulmar_ && was_held) lock_order::released(LockRank::kMatrixUnit, &holds_dulmar_);
  return status;
}

GraphStatus Execution::do_graph_env_setup(Executor& executor) {
  executor.records().reset_yield_time();
  executor.run_lists().trace().begin(executor.options().enable_daxelcore_optrace);
  executor.dulmar().assign(root_.vtcm_slice().request()->context(), vxu_of(executor.options()));
  if (const GraphStatus status = hold_dulmar(!is_dulmar_threaded(executor.options())); failed(status)) return status;

  if (executor.graph().allocator().awaits_shared_spillfill()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 2638, "spill/fill mem-pool is not initialized!\n");
  }
  if (const GraphStatus status = executor.wurl().setup(); failed(status)) return status;

  executor.run_lists().rewind();
  executor.restore_prepared_dims();
  if (const GraphStatus status = executor.prepared_constants().bring_up_to_date(executor); failed(status)) {
    return status;
  }
  if (const GraphStatus status = executor.prepared_constants().check_sources(); failed(status)) return status;
  if (executor.op_delay_ && executor.options().op_delay_seed != 0) executor.op_delay_->reseed();
  return GraphStatus::Ok;
}

GraphStatus Execution::do_execute_graph_stack(Executor& executor) {
  const uint32_t id = executor.graph().id();
  const uint64_t start = velkor_cycle_count();
  executor.running_under_ = &stop_;
  const ScopeGuard leave([&] {
    executor.running_under_ = nullptr;
    executor.clear_subgraphs();
  });

  GraphStatus status = do_execute_inner(executor);
  if (failed(status)) {
    KIVRA_ERROR(kSource, 2675, "do_execute_inner() failed: %u\n", static_cast<unsigned>(status));
  } else if (&executor == &root_) {
    KIVRA_VERBOSE(kSource, 2686, "executing graph %u with %zu subgraph(s)\n", id, executor.subgraphs_.size());
  } else {
    KIVRA_VERBOSE(kSource, 2688, "executing subgraph %u with root graph %u\n", id, root_.graph().id());
  }

  while (!failed(status) && !executor.subgraphs_.empty()) {
    const SubGraphInfo queued = executor.subgraphs_.back();
    executor.subgraphs_.pop_back();
    status = run_subgraph(executor, queued);
  }
  executor.perf().set_stack_cycles(static_cast<uint32_t>(velkor_cycle_count() - start));
  executor.run_lists().publish_trace(status);
  return status;
}

// Runs every iteration of the entry, which stays one entry however many there are.
GraphStatus Execution::run_subgraph(Executor& parent, SubGraphInfo queued) {
  const uint32_t id = parent.graph().id() + static_cast<uint32_t>(queued.id_offset);
  if (queued.iteration == 1) parent.run_lists().trace().mark_subgraph(id);

  const GraphHold graph = GraphRegistry::instance().hold(id);
  if (!graph) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 2722, "Invalid subgraph pointer in execution stack. Aborting\n");
  }
  Executor& subgraph = graph->executor();
  GraphStatus status = GraphStatus::Ok;
  for (uint32_t run = 0; run < queued.count && !failed(status); ++run) status = run_subgraph_once(subgraph);
  if (failed(status)) KIVRA_ERROR(kSource, 2740, "Failure executing conditional subgraph %u. Aborting\n", id);
  return status;
}

bool Execution::is_running(const Executor& graph) const {
  for (const Running* running = innermost_; running != nullptr; running = running->outer) {
    if (running->graph == &graph) return true;
  }
  return false;
}

GraphStatus Execution::run_subgraph_once(Executor& subgraph) {
  if (is_running(subgraph)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 2728, "Subgraph id=%u 's dulmar lock should not have been set!\n",
                      subgraph.graph().id());
  }
  // Whoever patches, configures or executes the subgraph itself waits until it has run here.
  std::unique_lock turn(subgraph.graph().turn(), std::try_to_lock);
  if (!turn.owns_lock()) {
    if (const GraphStatus status = wait_for_turn(subgraph, turn); failed(status)) return status;
  }
  if (const GraphStatus status = may_write_outputs(subgraph); failed(status)) return status;
  const Running running{&subgraph, innermost_};
  innermost_ = &running;
  const ExecutionWrites writes(subgraph);
  subgraph.writes_ = &writes;
  const ScopeGuard leave([&] {
    innermost_ = running.outer;
    subgraph.writes_ = nullptr;
  });
  root_.cached_weights().overwritten(subgraph.vtcm());

  GraphStatus status = check_prepared(subgraph);
  if (!failed(status)) {
    catch_up_with_weight_writes(subgraph.graph());
    subgraph.run_number_ = root_.run_number_;
    // A subgraph that runs queued loads its weights every time.
    subgraph.writes_->starts_running(0);
    status = do_graph_env_setup(subgraph);
  }
  if (!failed(status)) status = do_execute_graph_stack(subgraph);
  return status;
}

// A queued subgraph writes what its outputs are bound over, and what its ops write of the weights that it reads in
// place, inside this execution, where the turns of the graphs that share those bytes cannot be had. Its queueing is
// refused where a graph shares them; but a graph may have been loaded to read them in place, or given them as its
// buffer, since then, and the subgraph may run from a queue that was not looked at again (under another subgraph), or
// not be queued by a call at all (by a loop or a branch of the execution's own, with its outputs bound where an older
// queueing left them). So every run of a queued subgraph looks, in its turn and in the root's: a graph that comes
// later waits for the root's turn before it has the bytes. For the same reason, once this execution has found that no
// graph shares the bytes of one queueing, nothing can come to share them before it ends, and the subgraph's next runs
// over them need not look again.
GraphStatus Execution::may_write_outputs(const Executor& subgraph) {
  const std::span<const std::span<const std::byte>> outputs = subgraph.queued_outputs();
  const bool looked = unshared_outputs_of_ == &subgraph && unshared_queueing_ == subgraph.queueings();
  const char* const over = outputs.empty() || looked
                               ? nullptr
                               : GraphRegistry::instance().shared_by_graphs([&](std::span<const std::byte> bytes) {
                                   return std::ranges::any_of(outputs, [&](std::span<const std::byte> output) {
                                     return overlap(output, bytes);
                                   });
                                 });
  if (over == nullptr) {
    unshared_outputs_of_ = &subgraph;
    unshared_queueing_ = subgraph.queueings();
  }
  const char* const why = over != nullptr ? "outputs bound over "
                          : !subgraph.planned_writes().read_in_place().empty()
                              ? "ops that write weights that graphs read in place"
                              : nullptr;
  if (why == nullptr) return GraphStatus::Ok;
  return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__,
                    "Execution of graph %u refused: a subgraph queued under it has %s%s\n", root_.graph().id(), why,
                    over != nullptr ? over : "");
}

// Another call has the subgraph's turn, and may be waiting for the VTCM reservation, its memory or the matrix unit,
// which this execution holds. So the execution gives them back while it waits, having saved what the reservation holds
// to memory of its own (the subgraph's direct execution may yield through the save buffer meanwhile). The graphs that
// it runs keep their turns, and the subgraph's id need not follow theirs: the wait is refused where it would close a
// cycle of calls that each wait for a turn that the next one holds.
GraphStatus Execution::wait_for_turn(const Executor& subgraph, std::unique_lock<Turn>& turn) {
  const uint32_t id = subgraph.graph().id();
  KIVRA_INFO(kSource, __LINE__, "%u: Subgraph %u is busy; giving the VTCM back while it waits\n", root_.graph().id(),
             id);
  const std::span<std::byte> live = root_.vtcm_slice().request()->bytes();
  const auto saved = std::make_unique_for_overwrite<std::byte[]>(live.size());
  const ExecutionWrites& writes = *root_.writes_;
  writes.put_aside(live, saved.get());
  const ScopeGuard forget([&] {
    if (shared_memory_checked()) SharedMemoryLedger::instance().forget({saved.get(), live.size()});
  });

  const bool held_dulmar = holds_dulmar_;
  GraphStatus status = hold_dulmar(false);
  status = first_failure(status, vtcm_->give_back());
  const bool taken = !failed(status) && turn.mutex()->lock_unless_cycle();
  if (taken) turn = std::unique_lock(*turn.mutex(), std::adopt_lock);
  if (!vtcm_->take_back()) {
    return KIVRA_FAIL(GraphStatus::VtcmNotReacquired, kSource, __LINE__,
                      "VTCM not taken back after waiting for subgraph %u\n", id);
  }
  status = first_failure(status, hold_dulmar(held_dulmar));
  status = first_failure(status, writes.bring_back(live, saved.get(), "the VTCM saved while it waited"));
  if (failed(status)) return status;
  if (!taken) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__,
                      "Subgraph %u is in use by a call that waits, through others or itself, for a graph that this "
                      "execution runs, so it does not wait\n",
                      id);
  }
  return GraphStatus::Ok;
}

GraphStatus Execution::do_execute_inner(Executor& executor) {
  const uint32_t id = executor.graph().id();
  KIVRA_INFO(kSource, 2548, "%u: Starting do_execute_inner\n", id);
  // A graph on another vector context than the root's, which a platform of one context never has, reads that
  // context's counts as its run begins, and keeps them through its yields too.
  const uint32_t vxu = vxu_of(executor.options());
  const ThreadCounts counts = vxu == threads_vxu_ ? threads_ : env_.threads(vxu);

  GraphStatus status = walk_lists(executor, counts);
  while (!failed(status) && stop_.has(StopWord::kYield) && !stop_.has(StopWord::kAbort)) {
    KIVRA_INFO(kSource, 2553, "%u: Yielding!\n", id);
    if (status = do_yield(executor); failed(status)) {
      return KIVRA_FAIL(status, kSource, 2558,
                        "Graph did not yield and re-aquire resource successfully. Graph execution failure.\n");
    }
    status = walk_lists(executor, counts);
  }
  if (!failed(status) && stop_.has(StopWord::kAbort)) status = GraphStatus::Aborted;

  KIVRA_INFO(kSource, 2569, "%u: Exiting do_execute_inner: %d\n", id, static_cast<int>(status));
  return status;
}

// Goes on with all four lists until the main list ends or is stopped. No op is running and no copy in flight on return.
GraphStatus Execution::walk_lists(Executor& executor, const ThreadCounts& counts) {
  uint32_t gate_wait_cycles = 0;
  const GraphStatus main_status = catching_exceptions(thrown_, [&] {
    if (const GraphStatus status = executor.workers().start(env_, counts, stop_, thrown_); failed(status))
      return status;
    KIVRA_INFO(kSource, 2527, "Thread[0]: %x:  Starting main kernel (stop: %p)\n", kMainThread,
               static_cast<void*>(&stop_));
    return continue_execution_fast(executor, executor.run_lists()[ListType::Main], stop_, gate_wait_cycles,
                                   kMainThread);
  });
  if (failed(main_status)) stop_.raise(StopWord::kFailed);

  // What fails on the main list may only have been given bad data by a worker.
  const GraphStatus status = first_failure(executor.workers().sync(), main_status);
  executor.dma().wait_all();
  root_.perf().add_waits(executor.dma().wait_cycles(), gate_wait_cycles);
  executor.dma().clear_wait_cycles();
  return status;
}

GraphStatus Execution::do_yield(Executor& executor) {
  const uint32_t id = executor.graph().id();
  velkor_nn_yield_record_t yield{};
  stamp(yield, VELKOR_NN_YIELD_START);
  KIVRA_INFO(kSource, 2455, "%u: Yield initiated.\n", id);
  if (!vtcm_->take_yield_request()) {
    KIVRA_INFO(kSource, 2467, "%u: Looks like we don't need to yield.\n", id);
    return GraphStatus::Ok;
  }
  stamp(yield, VELKOR_NN_YIELD_DECIDED);

  // The graphs that a subgraph runs under have their data in the same reservation.
  const std::span<std::byte> live = &executor == &root_ ? root_.vtcm() : root_.vtcm_slice().request()->bytes();
  std::byte* const saved = root_.vtcm_slice().save_buffer().data();
  KIVRA_WARNING(kSource, 2474, "Releasing VTCM\n");
  KIVRA_INFO("vtcm_req", 201, "synctoDDR: %p -> %p (%zu)\n", static_cast<void*>(live.data()), static_cast<void*>(saved),
             live.size());
  const ExecutionWrites& writes = *executor.writes_;
  writes.put_aside(live, saved);
  // Graphs of other reservations that spill into the same buffer of the caller's may run before this one fills back
  // what it spilled. Not so the cores of a split network, which pass data through that buffer meanwhile. (The ledger
  // then counts all of the pool as this execution's, as it counts all of the VTCM.)
  const fa::RuntimeAllocator& pools = executor.graph().allocator();
  const std::span<std::byte> spills = executor.multicore().num_cores() > 1 || pools.spill_fill_save().empty()
                                          ? std::span<std::byte>()
                                          : pools.spill_fill();
  if (!spills.empty()) writes.put_aside(spills, pools.spill_fill_save().data());

  const bool held_dulmar = holds_dulmar_;
  if (const GraphStatus status = hold_dulmar(false); failed(status)) {
    return KIVRA_FAIL(status, kSource, 2480, "failed to dulmar release in yield\n");
  }
  stamp(yield, VELKOR_NN_YIELD_RELEASED);
  KIVRA_WARNING(kSource, 2486, "Releasing and Re-Acquiring VTCM\n");
  if (!vtcm_->release_and_reacquire()) {
    return KIVRA_FAIL(GraphStatus::VtcmNotReacquired, kSource, 2489, "VTCM cached release & re-acquire failed\n");
  }
  stamp(yield, VELKOR_NN_YIELD_REACQUIRED);
  if (const GraphStatus status = hold_dulmar(held_dulmar); failed(status)) {
    return KIVRA_FAIL(status, kSource, 2496, "failed to dulmar acquire after yield, cannot execute\n");
  }
  if (const GraphStatus status = writes.bring_back(live, saved, "the save buffer"); failed(status)) return status;
  if (!spills.empty()) {
    const GraphStatus status =
        writes.bring_back(spills, pools.spill_fill_save().data(), "the spills saved for a yield");
    if (failed(status)) return status;
  }
  stamp(yield, VELKOR_NN_YIELD_RESTORED);

  const size_t yields = root_.records().add_yield(yield);
  executor.records().add_yield_time(yield);
  ++record_.yield_count;
  KIVRA_INFO(kSource, 2516, "%u: yield stats: %zu, %u\n", id, yields, record_.yield_count);
  return GraphStatus::Ok;
}

}  // namespace kivra
