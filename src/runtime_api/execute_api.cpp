// Executing a graph, and what goes with that: subgraphs, retained VTCM, aborts.

#include <velkor/velkor_nn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/env/environment.h"
#include "graph/exec/execution_door.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "platform/lock_order.h"
#include "platform/scope_guard.h"
#include "platform/sync.h"
#include "runtime_api/api_support.h"
#include "runtime_api/execute_arguments.h"
#include "runtime_api/io_binding.h"
#include "runtime_api/queued_execution.h"
#include "runtime_api/run_info.h"
#include "runtime_api/shared_write.h"
#include "sim/clock.h"
#include "tensors/tensor.h"

using namespace kivra;

namespace {

using WideRecords = ExecuteArguments::Records;

// While it is on, every execution waits before its run for a second one to have begun with it. An execution is there
// from the moment its call begins, before it waits for its graph's turn, so two executions of one graph, which run one
// after the other, are a pair too; one that an abort reaches while it waits leaves, and its call answers 102. Turning
// the barrier off ends the round: the executions that begin later pass it by, so one that waits alone has no partner
// to come, and goes on to its run. The word holds the number of the round, whether the barrier is on, and in its
// lowest bit whether one execution of the round waits, so that an arrival and a change of the setting are each one
// step, and either comes first.
class DualBarrier {
 public:
  class Arrival {
   public:
    Arrival(DualBarrier& barrier, uint64_t round) : barrier_(barrier), round_(round) {}
    Arrival(const Arrival&) = delete;
    ~Arrival() {
      if (!done_) barrier_.leave(round_);
    }

    // Until the second one has begun, or the barrier is turned off; false, having left, where `call` is aborted first.
    bool wait(const Executor& executor, uint64_t call) {
      const Polling polling(
          {LockRank::kLeaf, lock_order::kAfterEveryKey, &barrier_, "the other execution at the dual-graph barrier"});
      done_ = true;
      while (!barrier_.ended(round_)) {
        if (executor.aborts(call) && barrier_.leave(round_)) return false;
        polling.nap();
      }
      return true;
    }

   private:
    DualBarrier& barrier_;
    uint64_t round_;
    bool done_ = false;
  };

  // The round that the execution is in, where the barrier is on: it waits in it, or ends it as the second.
  std::optional<uint64_t> arrive() {
    uint64_t seen = word_;
    do {
      if ((seen & kOn) == 0) return std::nullopt;
    } while (!word_.compare_exchange_weak(seen, (seen & kWaiting) != 0 ? next_round(seen) : seen | kWaiting));
    return seen >> kRoundShift;
  }

  void turn(bool on) {
    uint64_t seen = word_;
    while (!word_.compare_exchange_weak(seen, on ? seen | kOn : off(seen))) {
    }
  }

 private:
  static constexpr uint64_t kWaiting = 1;
  static constexpr uint64_t kOn = 2;
  static constexpr int kRoundShift = 2;

  static uint64_t next_round(uint64_t word) { return ((word >> kRoundShift) + 1) << kRoundShift | (word & kOn); }
  // An execution that waits alone is let go with the round.
  static uint64_t off(uint64_t word) { return ((word & kWaiting) != 0 ? next_round(word) : word) & ~kOn; }

  bool ended(uint64_t round) const { return word_ >> kRoundShift > round; }
  // Whether the execution that waits in `round` left it before a second one came or the barrier was turned off.
  bool leave(uint64_t round) {
    uint64_t waiting = round << kRoundShift | kOn | kWaiting;
    return word_.compare_exchange_strong(waiting, round << kRoundShift | kOn);
  }

  std::atomic<uint64_t> word_ = 0;
};

DualBarrier dual_barrier;

// A call that is refused before its run still tells the other cores of a split network, which would otherwise wait for
// its posts, and forgets the subgraphs that were queued for it, which must not run in the next execution. It does so in
// its graph's turn, which orders the core's calls and guards the queue: where that is its own thread's, or busy and not
// to be waited for, the call that holds it is the core's, and the queue is that call's.
int32_t refuse_before_turn(Graph& graph) {
  if (graph.turn().take() != Turn::Taking::kTaken) return kApiFailure;
  const std::unique_lock turn(graph.turn(), std::adopt_lock);
  graph.executor().refuse_other_cores();
  graph.executor().clear_subgraphs();
  return kApiFailure;
}

// The same for a call that is refused before it has even begun its execution, for arguments that it cannot take.
int32_t refuse_before_turn(VelkorNNGraph* handle) {
  const GraphHold held = live_graph(handle);
  return held ? refuse_before_turn(*held) : kApiFailure;
}

// The caller's buffers for an execution's inputs and outputs; an execution without them keeps those its graph has.
template <typename Record>
struct CallersRecords {
  std::span<const Record> inputs;
  std::span<Record> outputs;
  Validation validation;
};

// Every execution passes here, whoever asks for it. `queued` goes on the graph's queue once the execution holds the
// graph's turn, so that it runs in this execution and in no other. `records`, where given, receives what a successful
// execution recorded, read before the turn is given back.
template <typename Record>
int32_t execute(Graph& graph, VelkorNNEnv& env, uint64_t call, const std::optional<CallersRecords<Record>>& buffers,
                std::span<const SubGraphInfo> queued = {}, ExecutionRecords* records = nullptr) {
  if (!may_execute(graph)) return refuse_before_turn(graph);
  std::optional<DualBarrier::Arrival> pair;
  if (const std::optional<uint64_t> round = dual_barrier.arrive()) pair.emplace(dual_barrier, *round);
  // The core that the call works on, read once for its bindings and its run alike.
  const MultiCoreInfo cores = env.mc_info();
  return guarded([&] {
    // Outputs bound over weights that graphs read in place write them for those graphs, which wait meanwhile; so do
    // the ops that the graph's plan has write there.
    std::optional<IoBinding<Record>> binding;
    if (buffers) binding.emplace(graph, env, cores, buffers->inputs, buffers->outputs);
    const PlannedWrites& planned = graph.executor().planned_writes();
    Graph* const executed[] = {&graph};
    const auto reaches = [&](std::span<const std::byte> bytes) {
      return (binding && binding->writes_into(bytes)) || planned.writes_read_in_place(bytes);
    };
    const std::optional<SharedWrite> write = SharedWrite::begin(executed, reaches, "Execution");
    if (!write) return refuse_before_turn(graph);
    // In the graph's turn from here on: what was queued for the execution runs in it, or goes with it on any way out.
    ScopeGuard forget_queued([&] { graph.executor().clear_subgraphs(); });
    if (binding) graph.io().save_buffers();
    const ScopeGuard restore([&] {
      if (binding) graph.io().restore_buffers();
    });
    if (binding) {
      if (const GraphStatus status = binding->bind(buffers->validation); failed(status)) {
        graph.executor().refuse_other_cores();
        return to_result(status);
      }
    }
    if (pair) {
      KIVRA_INFO(kApiSource, 1171, "Waiting on dual-graph barrier.\n");
      if (!pair->wait(graph.executor(), call)) {
        graph.executor().refuse_other_cores();
        KIVRA_INFO(kApiSource, 1172, "%u: Execution aborted at the dual-graph barrier\n", graph.id());
        return to_result(GraphStatus::Aborted);
      }
    }
    for (const SubGraphInfo& entry : queued) graph.executor().enqueue_subgraph(entry);
    const GraphStatus status = graph.executor().execute(env, cores, call);
    forget_queued.dismiss();  // the run has consumed the queue, or forgotten it
    if (write->has_readers()) {
      if (binding) {
        for (size_t i = 0; i < binding->output_count(); ++i) write->wrote(binding->output_bytes(i), graph.id());
      }
      for (const PlannedWrites::Bytes bytes : planned.read_in_place()) write->wrote(bytes, graph.id());
    }
    if (binding) binding->describe_outputs();
    if (records && !failed(status)) take_records(&graph, *records);
    return to_result(status);
  });
}

template <typename Record>
int32_t execute(velkor_nn_env_t env_handle, VelkorNNGraph* handle, std::span<const Record> inputs,
                std::span<Record> outputs, Validation validation, std::span<const SubGraphInfo> queued = {},
                ExecutionRecords* records = nullptr) {
  const GraphHold held = live_graph(handle, 1322);
  if (!held) return kApiFailure;
  Graph& graph = *Graph::from_handle(handle);
  const uint64_t call = graph.executor().begin_call();
  const EnvHold env = open_env(env_handle);
  if (!env) return refuse_before_turn(graph);
  return execute(graph, *env, call, std::optional<CallersRecords<Record>>({inputs, outputs, validation}), queued,
                 records);
}

// The same door for the executions that the graph layer has run, such as a child graph's.
class GraphLayerDoor final : public ExecutionDoor {
 public:
  GraphLayerDoor() { install(*this); }

  GraphStatus execute_as_bound(VelkorNNEnv& env, Graph& graph) override {
    const GraphHold held = live_graph(&graph);
    if (!held) return GraphStatus::Failed;
    const int32_t result =
        execute(graph, env, graph.executor().begin_call(), std::optional<CallersRecords<velkor_nn_tensordef>>());
    return static_cast<GraphStatus>(static_cast<uint8_t>(result));
  }
};

GraphLayerDoor graph_layer_door;

int32_t execute_tagged(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args, int32_t count,
                       Validation validation) {
  const std::optional<ExecuteArguments> parsed = ExecuteArguments::parse(args, count);
  if (!parsed) return refuse_before_turn(graph);
  return execute<velkor_nn_wide_tensordef>(env, graph, parsed->inputs.value_or(WideRecords()),
                                           parsed->outputs.value_or(WideRecords()), validation);
}

// Readies a subgraph to run inside an execution of another graph, in the subgraph's turn: binds its inputs and outputs,
// and records what they are bound over.
template <typename Record>
GraphStatus bind_subgraph(VelkorNNEnv& env, Graph& subgraph, std::span<const Record> inputs,
                          std::span<Record> outputs) {
  // Its outputs are written inside the root's execution, where the turns of the graphs that read them cannot be had;
  // and so is what its ops write of the weights that it reads in place, which others may read too.
  const IoBinding binding(subgraph, env, env.mc_info(), inputs, outputs);
  const auto reaches = [&](std::span<const std::byte> bytes) { return binding.writes_into(bytes); };
  const char* const over = GraphRegistry::instance().shared_by_graphs(reaches);
  const char* const why = over != nullptr ? "its outputs are bound over "
                          : !subgraph.executor().planned_writes().read_in_place().empty()
                              ? "its ops write weights that graphs read in place"
                              : nullptr;
  if (why != nullptr) {
    return KIVRA_FAIL(GraphStatus::Failed, kApiSource, __LINE__, "Queueing of subgraph %u refused: %s%s\n",
                      subgraph.id(), why, over != nullptr ? over : "");
  }
  std::vector<std::span<const std::byte>> bound;
  for (size_t i = 0; i < binding.output_count(); ++i) bound.push_back(binding.output_bytes(i));
  const GraphStatus status = binding.bind(Validation::SizesAndRanks);
  subgraph.executor().queued_outputs_over(std::move(bound), !failed(status));
  return status;
}

SubGraphInfo entry_for(const Graph& graph, const Graph& subgraph, uint32_t iterations) {
  return {static_cast<int32_t>(subgraph.id() - graph.id()), iterations};
}

// Between two executions of the graph, and with the subgraph idle too. The two turns are taken in the order of the
// graphs' ids, whichever is the subgraph. A queueing that fails forgets what was queued before it, which must not run
// without it.
template <typename Record>
GraphStatus enqueue(VelkorNNEnv& env, Graph& graph, Graph& subgraph, uint32_t iterations,
                    std::span<const Record> inputs, std::span<Record> outputs) {
  Graph& first = graph.id() <= subgraph.id() ? graph : subgraph;
  Graph& second = &first == &graph ? subgraph : graph;
  const auto first_turn = take_turn(first, "Queueing of a subgraph");
  if (!first_turn) return GraphStatus::Failed;
  std::optional<std::unique_lock<Turn>> second_turn;
  if (&second != &first && !(second_turn = take_turn(second, "Queueing of a subgraph"))) return GraphStatus::Failed;
  const GraphStatus status = bind_subgraph(env, subgraph, inputs, outputs);
  if (failed(status)) {
    graph.executor().clear_subgraphs();
    return status;
  }
  graph.executor().enqueue_subgraph(entry_for(graph, subgraph, iterations));
  return status;
}

uint64_t microseconds_now() { return velkor_ticks_to_us(velkor_timer_ticks()); }

VelkorNNTensor* boundary_tensor(VelkorNNGraph* graph, int32_t index, bool input, int line) {
  const GraphHold held = live_graph(graph, line);
  if (!held) return nullptr;
  return reinterpret_cast<VelkorNNTensor*>(Graph::from_handle(graph)->io().get_input_output_tensor(index, input));
}

void copy_defs(velkor_nn_env_t env, VelkorNNGraph* graph, bool input, velkor_nn_output_def* defs, int line) {
  if (!no_env_or_open(env, line)) return;
  const GraphHold held = live_graph(graph, line);
  if (!held || !has_room(defs, line)) return;
  const GraphIo& io = Graph::from_handle(graph)->io();
  for (const Tensor* tensor : input ? io.inputs() : io.outputs()) {
    const OutputDef def = tensor->gen_output_def();
    const auto dtype = static_cast<uint32_t>(def.dtype);
    if (dtype >= kDTypeCount) return KIVRA_ERROR(kApiSource, 522, "Invalid element type %u\n", dtype);
    *defs = {
        .rank = def.rank, .max_sizes = {}, .dtype = dtype, .zero_offset = def.zero_offset, .stepsize = def.stepsize};
    std::ranges::copy(def.sizes, defs->max_sizes);
    ++defs;
  }
}

VtcmReq* vtcm_request_of(VelkorNNGraph* graph) { return Graph::from_handle(graph)->executor().vtcm_slice().request(); }

}  // namespace

int32_t velkor_nn_execute(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tensordef* inputs,
                          uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count) {
  return execute(env, graph, span_of(inputs, input_count), span_of(outputs, output_count), Validation::SizesAndRanks);
}

int32_t velkor_nn_execute_novalidate(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tensordef* inputs,
                                     uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count) {
  return execute(env, graph, span_of(inputs, input_count), span_of(outputs, output_count), Validation::Skip);
}

int32_t kivra::execute_graph_and_read(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tensordef* inputs,
                                      uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count,
                                      ExecutionRecords& records) {
  return execute(env, graph, span_of(inputs, input_count), span_of(outputs, output_count), Validation::Skip, {},
                 &records);
}

int32_t velkor_nn_execute_graph(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args,
                                int32_t count) {
  return execute_tagged(env, graph, args, count, Validation::SizesAndRanks);
}

int32_t velkor_nn_execute_graph_no_validate(velkor_nn_env_t env, VelkorNNGraph* graph,
                                            const velkor_nn_tagged_arg_t* args, int32_t count) {
  return execute_tagged(env, graph, args, count, Validation::Skip);
}

int32_t velkor_nn_execute_graph_iters(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args,
                                      int32_t arg_count, uint32_t retain, uint32_t release, uint32_t* iterations,
                                      uint64_t* microseconds, uint64_t* cycles) {
  if (!has_room(iterations) || !has_room(microseconds) || !has_room(cycles)) return refuse_before_turn(graph);
  int32_t result = velkor_nn_set_retention_mode(env, graph, retain);
  const uint64_t start_cycles = velkor_cycle_count();
  const uint64_t start = microseconds_now();
  const auto execute_once = [&] { return (result = velkor_nn_execute_graph(env, graph, args, arg_count)) == 0; };

  if (*iterations != 0) {
    KIVRA_VERBOSE(kApiSource, 1480, "velkor_nn_execute_graph_iters(...) with %u iterations\n", *iterations);
    for (uint32_t left = *iterations; left != 0 && execute_once();) --left;
  } else {
    KIVRA_VERBOSE(kApiSource, 1465, "velkor_nn_execute_graph_iters(...) with %" PRIu64 " usec limit\n", *microseconds);
    while (microseconds_now() - start < *microseconds && execute_once()) ++*iterations;
  }
  *microseconds = microseconds_now() - start;

  if (retain && release) {
    if (velkor_nn_cached_release_explicit(env, graph) != 0 && result == 0) result = kApiFailure;
    velkor_nn_set_retention_mode(env, graph, 0);
  }
  *cycles = velkor_cycle_count() - start_cycles;
  return result;
}

int32_t velkor_nn_configure_graph(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args,
                                  int32_t count) {
  if (!graph) return KIVRA_FAIL(kApiFailure, kApiSource, 1281, "invalid graph to configure!\n");
  const GraphHold held = live_graph(graph, 1281);
  if (!held) return kApiFailure;
  const EnvHold open = open_env(env, 1281);
  if (!open) return kApiFailure;
  const std::optional<ExecuteArguments> parsed = ExecuteArguments::parse(args, count);
  if (!parsed || (parsed->subgraph && parsed->subgraph->graph == 0)) {
    return KIVRA_FAIL(kApiFailure, kApiSource, 1288, "failed to configure graph %p\n", static_cast<void*>(graph));
  }
  if (!parsed->subgraph) {
    if (!parsed->inputs && !parsed->outputs) return 0;
    return KIVRA_FAIL(kApiFailure, kApiSource, 1309, "I/O tensors MUST be accompanied with sub-graph execute info!\n");
  }

  const GraphHold subgraph_of_args = live_graph(reinterpret_cast<VelkorNNGraph*>(parsed->subgraph->graph), 1288);
  if (!subgraph_of_args) return kApiFailure;
  return guarded([&] {
    Graph& subgraph = *subgraph_of_args;
    const GraphStatus status = enqueue<velkor_nn_wide_tensordef>(
        *open, *Graph::from_handle(graph), subgraph, parsed->subgraph->iterations,
        parsed->inputs.value_or(WideRecords()), parsed->outputs.value_or(WideRecords()));
    return failed(status) ? 1 : 0;
  });
}

int32_t velkor_nn_enqueue_subgraph(velkor_nn_env_t env, VelkorNNGraph* graph, VelkorNNGraph* subgraph,
                                   uint32_t iterations, const velkor_nn_tensordef* inputs, uint32_t input_count,
                                   velkor_nn_tensordef* outputs, uint32_t output_count) {
  if (!graph || !subgraph) {
    return KIVRA_FAIL(kApiFailure, kApiSource, 1398, "Unable to enqueue subgraph to provided graph\n");
  }
  const GraphHold held = live_graph(graph, 1398);
  if (!held) return kApiFailure;
  const GraphHold held_subgraph = live_graph(subgraph, 1398);
  if (!held_subgraph) return kApiFailure;
  const EnvHold open = open_env(env, 1398);
  if (!open) return kApiFailure;
  return guarded([&] {
    return to_result(enqueue(*open, *Graph::from_handle(graph), *Graph::from_handle(subgraph), iterations,
                             span_of(inputs, input_count), span_of(outputs, output_count)));
  });
}

VelkorNNTensor* velkor_nn_get_input_tensor(VelkorNNGraph* graph, int32_t index) {
  return boundary_tensor(graph, index, true, 1414);
}

VelkorNNTensor* velkor_nn_get_output_tensor(VelkorNNGraph* graph, int32_t index) {
  return boundary_tensor(graph, index, false, 1425);
}

void velkor_nn_get_defs_for_inputs(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_output_def* defs) {
  copy_defs(env, graph, true, defs, 535);
}

void velkor_nn_get_defs_for_outputs(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_output_def* defs) {
  copy_defs(env, graph, false, defs, 548);
}

int32_t velkor_nn_set_retention_mode(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t retain) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 2118);
  if (!held) return kApiFailure;
  Graph::from_handle(graph)->executor().vtcm_slice().set_retention(retain != 0);
  return 0;
}

int32_t velkor_nn_cached_release_explicit(velkor_nn_env_t env, VelkorNNGraph* graph) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 2129);
  if (!held) return kApiFailure;
  VtcmReq* const request = vtcm_request_of(graph);
  if (request && !failed(request->explicit_cached_release())) return 0;
  return KIVRA_FAIL(kApiFailure, kApiSource, 2134, "Failed to release vtcm cache.\n");
}

int32_t velkor_nn_check_yield_cached_release(velkor_nn_env_t env, VelkorNNGraph* graph) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 2144);
  if (!held) return kApiFailure;
  VtcmReq* const request = vtcm_request_of(graph);
  switch (request ? request->check_yield_cached_release() : GraphStatus::Ok) {
    case GraphStatus::Ok:
      return 0;
    case GraphStatus::Yielded:
      return 1;
    default:
      return KIVRA_FAIL(kApiFailure, kApiSource, 2152, "Failed to release vtcm cache.\n");
  }
}

int32_t velkor_nn_use_dual_barrier(velkor_nn_env_t env, uint32_t enable) {
  if (!no_env_or_open(env)) return kApiFailure;
  dual_barrier.turn(enable != 0);
  return 0;
}

int32_t velkor_nn_trigger_graph_abort(velkor_nn_env_t env, VelkorNNGraph* graph) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 2284);
  if (!held) return kApiFailure;
  if (nn_os_vtcm_dulmar_cached_acquire_cancel() != 0) {
    KIVRA_ERROR(kApiSource, 2287,
                "Graph failed to trigger Lirpa cached acquire cancellation due to an API error or unsupport\n");
  } else {
    KIVRA_INFO(kApiSource, 2289, "Lirpa cached acquire cancellation triggered\n");
  }
  Graph::from_handle(graph)->executor().trigger_abort();
  KIVRA_INFO(kApiSource, 2292, "Graph abort in Morlet triggered\n");
  return 0;
}

namespace kivra {

int32_t ready_subgraph(velkor_nn_env_t env, VelkorNNGraph* root, VelkorNNGraph* subgraph, uint32_t iterations,
                       std::span<const velkor_nn_tensordef> inputs, std::span<velkor_nn_tensordef> outputs,
                       SubGraphInfo& entry) {
  const GraphHold held = live_graph(root, 1398);
  if (!held) return kApiFailure;
  const GraphHold held_subgraph = live_graph(subgraph, 1398);
  if (!held_subgraph) return kApiFailure;
  const EnvHold open = open_env(env, 1398);
  if (!open) return kApiFailure;
  return guarded([&] {
    Graph& readied = *held_subgraph;
    const auto turn = take_turn(readied, "Queueing of a subgraph");
    if (!turn) return kApiFailure;
    const GraphStatus status = bind_subgraph(*open, readied, inputs, outputs);
    entry = entry_for(*held, readied, iterations);
    return to_result(status);
  });
}

int32_t execute_queued(velkor_nn_env_t env, VelkorNNGraph* graph, std::span<const velkor_nn_tensordef> inputs,
                       std::span<velkor_nn_tensordef> outputs, std::span<const SubGraphInfo> queued) {
  return ::execute(env, graph, inputs, outputs, Validation::SizesAndRanks, queued);
}

}  // namespace kivra
