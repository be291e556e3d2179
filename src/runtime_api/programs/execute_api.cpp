// The exported functions that configure and run a loaded program.

#include <velkor/gpe.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "options/graph_options.h"
#include "platform/api_log.h"
#include "runtime_api/programs/combining_rules.h"
#include "runtime_api/run_info.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

// A subgraph's share of a change of option, judged before any subgraph takes it.
struct OptionChange {
  // Names the subgraph in the failure line, and gives const_tracking_outfile its own file name.
  const CFG::Node* node;
  Graph* graph;
  // Filled by judge_option and moved into the graph by adopt_options; dropped unused when a
  // subgraph refuses.
  GraphOptions judged;
};

// Every subgraph takes the option, or none does: the change is judged on each, in the order of the chain, while the
// turns of all of them are held, taken in the order of their ids; only then do they take it.
int32_t set_option(velkor_nn_env_t env, GPEProgram& program, const std::string& name, const std::string& value) {
  std::vector<OptionChange> changes;
  for (const CFG::Node& node : program.nodes_with_graphs()) {
    // This option goes to the nodes that have const tracking. Where none has, `changes` stays
    // empty, no turn of a graph is taken, and the value is still cached below.
    if (name == "graph_patch_prepare" && program.preparation().const_tracking_of(node).empty()) continue;
    changes.push_back({&node, Graph::from_handle(node.graph()), {}});
  }
  if (!changes.empty()) {
    const EnvHold open = open_env(env);
    if (!open) return kApiFailure;
    // Two threads that change options on overlapping sets of graphs take the turns in one order,
    // so neither waits for a turn the other holds while holding one the other wants. Sorting also
    // puts repeats side by side for unique: ids 7, 3, 7 become 3, 7, and no turn is asked for
    // twice.
    std::vector<Graph*> graphs;
    for (const OptionChange& change : changes) graphs.push_back(change.graph);
    std::ranges::sort(graphs, {}, &Graph::id);
    const auto [repeated, end] = std::ranges::unique(graphs);
    graphs.erase(repeated, end);
    std::vector<std::unique_lock<Turn>> turns;
    for (Graph* graph : graphs) {
      // A return here or in the judging below lets go of the turns already taken, and no graph has
      // changed yet.
      std::optional<std::unique_lock<Turn>> turn = take_turn(*graph, "Change of option");
      if (!turn) return kApiFailure;
      turns.push_back(std::move(*turn));
    }
    for (OptionChange& change : changes) {
      // Each subgraph gets a file name of its own, made from the value and its node; other options
      // pass unchanged.
      const std::string own_value = name == "const_tracking_outfile" ? name_for_subgraph(value, *change.node) : value;
      if (const int32_t status = change.graph->judge_option(*open, name.c_str(), own_value, change.judged)) {
        return API_FAIL(status, "gpe_set_option: FAILED on node %u, sub_handle=%zu, ret=%d\n", change.node->id(),
                        address_of(change.node->graph()), status);
      }
    }
    // A separate loop, because adopting inside the loop above would leave the first subgraphs
    // changed when a later one refuses. If the third of three refuses, none has adopted anything.
    for (OptionChange& change : changes) change.graph->adopt_options(std::move(change.judged));
  }
  // A refusal returns before this line, so the program does not cache a value that a subgraph
  // turned down. With no subgraphs yet, caching is the whole effect.
  program.cache_option(name, value);
  return 0;
}

// A program reads its subgraphs' records in the order in which its reads of run info and traces lay them.
int32_t execute_novalidate(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_tensordef* inputs,
                           uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count,
                           ExecutionRecords* records) {
  // The program's graphs run one after another, and a close must not come between them.
  const std::optional<EnvHold> open = env_or_none(env);
  if (!open) {
    // A graph's own door refuses it the same way, and so forgets what was queued for its execution.
    if (GPEProgram::from_handle(handle) == nullptr) {
      return velkor_nn_execute_novalidate(env, handle, inputs, input_count, outputs, output_count);
    }
    return kApiFailure;
  }
  API_VERBOSE("gpe_execute_novalidate called: n_in=%u n_out=%u\n", input_count, output_count);
  const ProgramHold program = enter({"execute_novalidate", Greeting::Found}, handle);
  if (program == nullptr) {
    return records ? execute_graph_and_read(env, handle, inputs, input_count, outputs, output_count, *records)
                   : velkor_nn_execute_novalidate(env, handle, inputs, input_count, outputs, output_count);
  }
  return guarded([&] {
    // One turn covers the run and the taking of its records, so another execution of this program
    // cannot come between and mix its records in.
    const auto turn = take_turn(program->turn(), "Execution", "program", program->id(), __LINE__);
    if (!turn) return kApiFailure;
    const int32_t status = program->execute_cfg(env, span_of(inputs, input_count), span_of(outputs, output_count));
    // A failed run takes no records, so `records` stays as the caller passed it.
    if (records && status == 0) {
      for (const CFG::Node& node : program->nodes_with_graphs()) take_records(node.graph(), *records);
    }
    return status;
  });
}

}  // namespace

// The null pointer means that no records are taken after the run.
int32_t gpe_execute_novalidate(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_tensordef* inputs,
                               uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count) {
  return execute_novalidate(env, handle, inputs, input_count, outputs, output_count, nullptr);
}

int32_t kivra::execute_and_read(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_tensordef* inputs,
                                uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count,
                                ExecutionRecords& records) {
  return execute_novalidate(env, handle, inputs, input_count, outputs, output_count, &records);
}

// Takes no turn: an execution holds the program's turn until it ends, so an abort that waited for
// it would come too late. The hold keeps the program alive during the walk.
int32_t gpe_trigger_graph_abort(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_trigger_graph_abort called\n");
  const ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) {
    API_VERBOSE("gpe_trigger_graph_abort: not a GPE program, falling back to morlet\n");
    const int32_t status = velkor_nn_trigger_graph_abort(env, handle);
    if (status == 0) return 0;
    return API_FAIL(status,
                    "gpe_trigger_graph_abort: velkor_nn_trigger_graph_abort failed for graph %zu with error %d\n",
                    address_of(handle), status);
  }

  API_VERBOSE("gpe_trigger_graph_abort: GPE program found, aborting subgraphs of program %u\n", program->id());
  // Each failure is logged in the callback, as the rule has no complaint of its own; the walk
  // still goes on and answers the first failure.
  return walk(rules::kTriggerGraphAbort, *program, [&](VelkorNNGraph* subgraph, uint32_t) {
    const int32_t status = velkor_nn_trigger_graph_abort(env, subgraph);
    if (status == 0) return 0;
    return API_FAIL(status,
                    "gpe_trigger_graph_abort: velkor_nn_trigger_graph_abort failed for subgraph %zu of program %u with "
                    "error %d\n",
                    address_of(subgraph), program->id(), status);
  });
}

int32_t gpe_set_retention_mode(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t retain) {
  // combine makes the same check again; it comes first here so that a refused environment logs no
  // call.
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_set_retention_mode called: retention_mode=%u\n", retain);
  return combine(rules::kSetRetentionMode, velkor_nn_set_retention_mode, env, handle, retain);
}

int32_t gpe_cached_release_explicit(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kCachedReleaseExplicit, velkor_nn_cached_release_explicit, env, handle);
}

// The subgraphs share one reservation, so the walk may end at the first that gives it back.
int32_t gpe_check_yield_cached_release(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kCheckYieldCachedRelease, velkor_nn_check_yield_cached_release, env, handle);
}

int32_t gpe_get_buffer_size(VelkorNNGraph* handle, uint32_t* size) {
  API_VERBOSE("gpe_get_buffer_size called\n");
  if (!has_room(size)) return kApiFailure;
  if (const ProgramHold program = GPEProgram::from_handle(handle)) {
    API_VERBOSE("gpe_get_buffer_size: GPE program found, buffer_size=%u\n", program->buffer_size());
    *size = program->buffer_size();
  } else {
    // A handle that is no live graph's is refused rather than answered with 0.
    if (!live_graph(handle)) return kApiFailure;
    API_VERBOSE("gpe_get_buffer_size: not a GPE program, returning 0\n");
    *size = 0;
  }
  return 0;
}

int32_t gpe_set_buffer_ptr(VelkorNNGraph* handle, void* buffer) {
  API_VERBOSE("gpe_set_buffer_ptr called\n");
  if (const ProgramHold program = GPEProgram::from_handle(handle)) {
    API_VERBOSE("gpe_set_buffer_ptr: GPE program found, setting buffer ptr\n");
    // Execution holds the same turn, so the buffer cannot change under a running program.
    const auto turn = take_turn(program->turn(), "Change of the buffer", "program", program->id(), __LINE__);
    return turn ? to_result(program->set_buffer_ptr(buffer)) : kApiFailure;
  }
  if (!live_graph(handle)) return kApiFailure;
  API_VERBOSE("gpe_set_buffer_ptr: not a GPE program, no-op\n");
  return 0;
}

int32_t gpe_set_option(velkor_nn_env_t env, VelkorNNGraph* handle, const char* name, const char* value) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_set_option called: option=%s value=%s\n", name, value);
  const ProgramHold program = enter({"set_option", Greeting::None}, handle);
  if (program == nullptr) return velkor_nn_set_option(env, handle, name, value);
  API_VERBOSE("gpe_set_option: GPE program found\n");
  // Checked here because set_option takes std::string, which cannot be built from a null pointer.
  // A plain graph gets the pointers as they came.
  if (!name || !value) return kApiFailure;
  return guarded([&] {
    // The program's turn comes first and those of its graphs after it, in set_option; new code
    // that needs both must keep this order.
    const auto turn = take_turn(program->turn(), "Change of option", "program", program->id(), __LINE__);
    return turn ? set_option(env, *program, name, value) : kApiFailure;
  });
}

int32_t gpe_get_option(velkor_nn_env_t env, VelkorNNGraph* handle, const char* name, char* value, uint32_t size) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_get_option called: option=%s\n", name);
  const ProgramHold program = enter({"get_option", Greeting::None}, handle);
  if (program == nullptr) return velkor_nn_get_option(env, handle, name, value, size);
  API_VERBOSE("gpe_get_option: GPE program found\n");
  // A null `value` passes where `size` is 0.
  if (size != 0 && !has_room(value)) return kApiFailure;
  // Answers success without writing to `value`. It also keeps front() below from being called on a
  // program without subgraphs.
  if (program->subgraph_count() == 0) {
    API_VERBOSE("gpe_get_option: no subgraphs yet for program %u (pre-partition); returning success\n", program->id());
    return 0;
  }
  // The first subgraph speaks for the program, as set_option changes its chosen subgraphs together
  // or not at all.
  const CFG::Node& first = program->nodes_with_graphs().front();
  const int32_t status = velkor_nn_get_option(env, first.graph(), name, value, size);
  API_VERBOSE("gpe_get_option: queried node %u, result=%d\n", first.id(), status);
  return status;
}
