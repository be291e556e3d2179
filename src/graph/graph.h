// A loaded network. `Graph` only holds its parts together: what the host decided about it, its memory, the objects
// that the load built, and the executor that runs them. graph/load/ fills it from a serialized graph.
//
// One thread at a time loads a graph. An execution, a patch, a recompilation and a change of option each take the
// graph's turn for the whole of their work, so that none of them sees another half done; an execution also holds the
// turn of each subgraph while it runs it.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "graph/compression/ceng_client.h"
#include "graph/exec/executor.h"
#include "graph/exported_handle.h"
#include "graph/graph_io.h"
#include "graph/graph_state.h"
#include "graph/graph_traits.h"
#include "graph/memory/runtime_allocator.h"
#include "graph/patch/graph_patch.h"
#include "graph/patch/recompile_list.h"
#include "options/graph_options.h"
#include "options/published_options.h"
#include "platform/graph_status.h"
#include "platform/lock_order.h"
#include "tensors/serial/crate.h"

namespace kivra {

class Graph final : public VelkorNNGraph {
 public:
  // Unknown options are ignored. Options that a use refuses (Executor::prepare_options) leave the state SetupFailed.
  // `cores` is the environment's core setting as the load read it.
  Graph(const VelkorNNEnv& env, const MultiCoreInfo& cores, uint32_t id, std::span<const optionpair> options);
  ~Graph();

  // Null for null.
  static Graph* from_handle(VelkorNNGraph* handle) { return static_cast<Graph*>(handle); }

  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  GraphState state() const { return state_; }
  void set_state(GraphState state) { state_ = state; }
  GraphStatus get_status() const;

  GraphOptions& options() { return options_; }
  const GraphOptions& options() const { return options_; }
  // The options' texts as the last change left them, for readers that take no turn.
  std::shared_ptr<const OptionTexts> published_options() const { return published_options_.latest(); }
  // After each change of the options, in the graph's turn or while it loads.
  void publish_options() { published_options_.publish(options_); }
  // Answers 0, or -1 for an unknown name or a value that a use of it cannot take (Executor::prepare_options). A refusal
  // leaves the options, the graph's state and what it executes with as they were.
  int32_t set_option_item(const VelkorNNEnv& env, const char* name, const std::string& value);
  // The two halves of `set_option_item`, for a change that several graphs take whole or not at all: `judge_option`
  // answers as `set_option_item` does and leaves the change in `judged`, which only `adopt_options` stores.
  int32_t judge_option(const VelkorNNEnv& env, const char* name, const std::string& value, GraphOptions& judged);
  void adopt_options(GraphOptions&& judged);
  void set_moe_demand_paging(int32_t va_alignment);

  GraphTraits& traits() { return traits_; }
  const GraphTraits& traits() const { return traits_; }
  fa::RuntimeAllocator& allocator() { return allocator_; }
  const fa::RuntimeAllocator& allocator() const { return allocator_; }
  // What the graph's own pools take, as weighed against its option memory_alloc_limit when it was loaded.
  uint64_t pool_demand() const { return allocator_.layout().own_pool_bytes; }
  Crate& crate() { return crate_; }
  GraphIo& io() { return io_; }
  const GraphIo& io() const { return io_; }
  CengClient& ceng() { return ceng_; }
  PatchState& patch_state() { return patch_state_; }
  RecompileList& recompile_list() { return recompile_list_; }
  const RecompileList& recompile_list() const { return recompile_list_; }
  Executor& executor() { return executor_; }
  const Executor& executor() const { return executor_; }
  Turn& turn() { return turn_; }
  const Turn& turn() const { return turn_; }
  // What the call that holds the turn writes of memory that other graphs may reach, while it writes (see
  // `SharedWrite`), and empty otherwise: a load or a change of buffer from inside that call cannot wait for it to end.
  using Writes = std::function<bool(std::span<const std::byte>)>;
  Writes& call_writes() { return call_writes_; }
  const Writes& call_writes() const { return call_writes_; }

  // The low half of the cycles that the load took.
  uint32_t deserialize_cycles() const { return deserialize_cycles_; }
  void set_deserialize_cycles(uint32_t cycles) { deserialize_cycles_ = cycles; }

  // Two graphs that run one network on two vector contexts both know which of them is the child.
  void adopt_child(Graph& child) { child_ = child.child_ = std::make_shared<Graph*>(&child); }
  Graph* get_child() const { return child_ ? *child_ : nullptr; }
  bool is_child() const { return get_child() == this; }
  bool is_parent() const { return get_child() != nullptr && !is_child(); }

 private:
  uint32_t id_;
  std::string name_;
  GraphState state_ = GraphState::Constructed;
  uint32_t deserialize_cycles_ = 0;
  std::shared_ptr<Graph*> child_;

  // Each of these may refer to those above it.
  GraphOptions options_;
  PublishedOptions published_options_;
  GraphTraits traits_;
  fa::RuntimeAllocator allocator_;
  Crate crate_;
  GraphIo io_;
  CengClient ceng_;
  PatchState patch_state_;
  RecompileList recompile_list_;
  Executor executor_;
  Turn turn_{LockRank::kGraphTurn, "turn of graph", id_};
  Writes call_writes_;
};

}  // namespace kivra
