// Everything that a graph needs to run, as opposed to load: its run lists, its share of VTCM and of the units, its DMA
// ring, and what it records about its executions. This is also the handle that the graph's ops are given.
//
// One thread at a time executes or configures a graph; only `trigger_abort` and `request_yield` may come from another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/compression/wurl.h"
#include "graph/exec/cached_weights.h"
#include "graph/exec/dulmar_unit.h"
#include "graph/exec/mc_data.h"
#include "graph/exec/planned_writes.h"
#include "graph/exec/prepared_constants.h"
#include "graph/exec/run_lists.h"
#include "graph/exec/unit_workers.h"
#include "graph/exec/vtcm_wrapper.h"
#include "graph/profile/perf_manager.h"
#include "graph/profile/run_records.h"
#include "ops_framework/graph_handle.h"
#include "platform/dma.h"
#include "platform/lock_order.h"

namespace kivra {

class Graph;
class OpDelay;
class VelkorNNEnv;
struct MultiCoreInfo;

class ExecutionWrites;

class Executor final : public GraphHandle {
 public:
  // Declare it after the graph's options, allocator and compression-engine client.
  Executor(Graph& graph, const MultiCoreInfo& cores);
  ~Executor();

  // The engine's own ops need more than the handle offers.
  static Executor& of(GraphHandle& handle) { return static_cast<Executor&>(handle); }

  // Judges options that are to replace the graph's against everything of the executor and the environment that will use
  // them, before the graph stores any: false where the environment refuses a thread count, where no bundle of worker
  // threads serves the vector context, or where the rings of records cannot take their sizes. Resolves the thread
  // counts that ask for the default, clears `enable_const_memgroups`, which this runtime keeps off, and makes the rings
  // room for the records that the options ask them to keep, which nothing else notices.
  bool prepare_options(GraphOptions& options, const VelkorNNEnv& env);
  // Readies what the options that the graph is about to take need at once. It may throw, and then the graph keeps its
  // own.
  void adopt_options(const GraphOptions& options);

  // Reserves `needed` bytes as the options direct, or takes them from the reservation of `root`. `backup` is memory of
  // the caller's for the contents of VTCM during a yield, and may be empty.
  bool setup_vtcm(VelkorNNEnv& env, uint32_t needed, std::span<std::byte> backup, const Graph* root);

  // Numbers a call that is to execute the graph, as it begins: an abort from then on reaches it.
  uint64_t begin_call() { return own_stop_word_->begin_call(); }
  // One inference of `call`, with the buffers that the graph's inputs and outputs point to, on the core setting that
  // the call read as it began.
  GraphStatus execute(VelkorNNEnv& env, const MultiCoreInfo& cores, uint64_t call);
  // Where the graph is a core's part of a split network, has `call` meet the other cores before it runs. Answers what
  // the meeting gives the run: Failed where another core refused. Both hold the graph's turn.
  GraphStatus meet_other_cores(uint64_t call);
  // Tells the other cores that this core's call does not run, without waiting for them.
  void refuse_other_cores();
  void trigger_abort();
  // Whether an abort has reached `call`, which began as `begin_call` answered.
  bool aborts(uint64_t call) const { return own_stop_word_->aborts(call); }
  // Has the execution that is under way stop its lists, and step aside if another client waits for the VTCM.
  void request_yield();

  Graph& graph() const { return graph_; }
  RunLists& run_lists() { return run_lists_; }
  const RunLists& run_lists() const { return run_lists_; }
  // The ops that compiling took out of the lists, to run only when their constants change.
  PreparedConstants& prepared_constants() { return prepared_constants_; }
  const PreparedConstants& prepared_constants() const { return prepared_constants_; }
  // What its executions write of the memory that the ledger watches or that other graphs read, found as it is prepared.
  PlannedWrites& planned_writes() { return planned_writes_; }
  const PlannedWrites& planned_writes() const { return planned_writes_; }
  UnitWorkers& workers() { return workers_; }
  VtcmWrapper& vtcm_slice() { return vtcm_; }
  CachedWeights& cached_weights() { return cached_weights_; }
  DulmarUnit& dulmar() { return dulmar_; }
  McData& multicore() { return multicore_; }
  Wurl& wurl() { return wurl_; }
  GraphPerfManager& perf() { return perf_; }
  RunRecords& records() { return records_; }
  const RunRecords& records() const { return records_; }

  // Where ops leave the id of a copy for a later op to wait on. The reference stays valid. Any thread may ask.
  dma_id_t& dma_checkpoint(uint32_t slot);

  // The number that the shared memory ledger knows the graph's current execution by, 0 outside any.
  uint64_t run_number() const { return run_number_; }
  // The writer of shared memory of the execution that runs the graph; null outside one.
  const ExecutionWrites* writes() const { return writes_; }

  // The stop word of the execution that the graph is running in.
  const StopWord& stop_word() const { return *running_under_; }

  // Forgets the subgraphs that were queued for the next execution.
  void clear_subgraphs() { subgraphs_.clear(); }
  // What is queued for the next execution, in the order of queueing (the last runs first). Read between executions, as
  // the checks of what a failed call leaves behind do.
  std::span<const SubGraphInfo> queued_subgraphs() const { return subgraphs_; }
  // The caller's bytes that the graph's outputs are bound over when it runs as a subgraph, however it was queued: those
  // of its last queueing, which binds them, and, where that binding failed part way, those of the one before as well.
  void queued_outputs_over(std::vector<std::span<const std::byte>> bytes, bool bound) {
    if (!bound) std::ranges::copy(queued_outputs_, std::back_inserter(bytes));
    queued_outputs_ = std::move(bytes);
    ++queueings_;
  }
  std::span<const std::span<const std::byte>> queued_outputs() const { return queued_outputs_; }
  // How many queueings have bound the outputs so far, which tells one set of `queued_outputs` from the next.
  uint64_t queueings() const { return queueings_; }

  // Gives the outputs of the graph and of its ops the sizes that they were loaded with, so that an execution does not
  // start from the sizes that ops set in the one before. Skipped while no tensor anywhere has taken others since.
  void restore_prepared_dims();

  const GraphOptions& options() const override;
  const PoolTable& pools() const override;
  DMA_Manager& dma() override { return dma_; }
  bool input_dma_uses_bypass() const override;
  bool output_dma_uses_bypass() const override;
  Tensor* get_input_output_tensor(int32_t index, bool input) const override;
  Tensor* get_persistent_state_tensor(int32_t index) const override;
  std::span<std::byte> vtcm() const override { return vtcm_.bytes(); }
  bool holds_constant(const Tensor& tensor) const override;
  KeptCopy kept_in_vtcm(const void* to, const void* from, size_t bytes) const override;
  void loaded_into_vtcm(const void* to, const void* from, size_t bytes) override;
  void enqueue_subgraph(SubGraphInfo subgraph) override { subgraphs_.push_back(subgraph); }
  void do_random_op_delay() override;
  uint32_t thread_count(ListType list) const override { return workers_.thread_count(list); }
  nn_exclusive_state& exclusive_state() override { return workers_.exclusive_state(); }
  uint32_t resource_context() const override { return dulmar_.context(); }
  GraphStatus exclusive_dulmar_lock() override { return dulmar_.exclusive_lock(); }
  GraphStatus exclusive_dulmar_unlock() override { return dulmar_.exclusive_unlock(); }
  void mark_for_recompile(const Executable& op) override;
  bool in_deferred_compile_pass() const override;

 private:
  friend class Execution;

  // Whether the bytes lie wholly in a constant pool or in constants that the graph prepared.
  bool holds_constants(const void* from, size_t bytes) const;

  Graph& graph_;
  uint64_t dims_count_seen_ = 0;
  RunLists run_lists_;
  PreparedConstants prepared_constants_;
  PlannedWrites planned_writes_;
  VtcmWrapper vtcm_;
  CachedWeights cached_weights_;
  DulmarUnit dulmar_;
  UnitWorkers workers_;
  DMA_Manager dma_;
  McData multicore_;
  Wurl wurl_;
  GraphPerfManager perf_;
  RunRecords records_;
  std::unique_ptr<OpDelay> op_delay_;

  // A subgraph shares that of its root, so that an abort of either ends the execution.
  std::shared_ptr<StopWord> own_stop_word_ = std::make_shared<StopWord>();
  const StopWord* running_under_ = nullptr;
  uint64_t run_number_ = 0;
  const ExecutionWrites* writes_ = nullptr;
  std::vector<SubGraphInfo> subgraphs_;
  std::vector<std::span<const std::byte>> queued_outputs_;
  uint64_t queueings_ = 0;

  RankedMutex dma_checkpoints_mutex_{LockRank::kLeaf, "DMA checkpoints"};
  std::unordered_map<uint32_t, dma_id_t> dma_checkpoints_;
};

}  // namespace kivra
