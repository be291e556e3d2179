// The graphs that a host has loaded, by the host's own ids.
//
// A graph is shared: whoever has looked it up may use the record after a context free has taken it out of the table,
// and then finds it without a program.
#pragma once

#include <velkor/velkor_nn.h>

#include <atomic>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "backend/provider/bundle.h"
#include "runtime_api/programs/owned_programs.h"
#include "skel/state/async_graph_state.h"
#include "skel/state/host_mappings.h"
#include "skel/state/reserved_buffers.h"

namespace vrek::daxel::skel {

// A graph that runs on several cores is loaded once for each, as variants.
struct GraphVariantKey {
  uint64_t ctx = 0;
  uint64_t graph = 0;
  uint64_t mc = 0;

  auto operator<=>(const GraphVariantKey&) const = default;
};

// The inputs, or the outputs, of a graph.
struct GraphBoundary {
  std::vector<size_t> requiredBytes;            // empty for a program, which checks its buffers itself
  std::vector<velkor_nn_tensordef> tensorDefs;  // kept, so that an execution allocates nothing
};

class LoadedGraph {
 public:
  // ---- Fixed before the graph enters the table ----
  GraphVariantKey key;
  uint32_t priority = VREK_PRIORITY_DEFAULT;  // as it was loaded
  uint32_t coreId = 0;
  std::shared_ptr<DaxelGraph> backendGraph;      // its handle is the graph's registry id
  std::optional<WeightBuffers> reservedWeights;  // only in a context that was made from a binary

  // ---- For any thread ----
  std::atomic<bool> cachedVtcmYield = false;  // keep VTCM after an execution, until someone asks for it
  AsyncGraphState inferences;

  // Aborts the execution that is running, if there is one. Neither of these waits for it.
  void abortRunning();
  // Aborts one execution, which may still be waiting for its turn.
  void abort(AbortFlag& execution);

  // ---- With `mutex` held, as it is for every other call into the graph runtime ----
  DspMutex mutex;
  GraphBoundary inputs;
  GraphBoundary outputs;
  HeldBuffers buffers;  // that it was loaded with

  // Null once the graph is freed. The table keeps the transport's program or graph by its id, which the registries
  // answer only while it is the transport's: no other owner's door frees it, and none takes its place.
  VelkorNNGraph* programHandle() const { return program_.handle(); }
  velkor_nn_env_t runtimeHandle() const { return runtimeHandle_; }
  void setHandles(VelkorNNGraph* program, velkor_nn_env_t env);
  void setRunning(AbortFlag* execution);

  // Logs a failure.
  bool setGraphOption(const char* name, uint32_t value);

 private:
  DspMutex abortMutex_;  // what follows changes only under both locks, so either is enough to use it
  kivra::gpe::KeptGraph program_;
  velkor_nn_env_t runtimeHandle_ = 0;
  AbortFlag* running_ = nullptr;
};

using GraphPtr = std::shared_ptr<LoadedGraph>;

class LoadedGraphTable {
 public:
  // False when its key is taken.
  bool insert(const GraphPtr& graph) { return graphs_.lock()->try_emplace(graph->key, graph).second; }
  // Removes this graph alone: its key may name another graph by now. Answers whether it was there.
  bool erase(const GraphPtr& graph);
  size_t size() const { return graphs_.lock()->size(); }

  // These answer null when there is none.
  GraphPtr find(const GraphVariantKey& key) const;
  GraphPtr findForExecute(const GraphVariantKey& key) const;  // variant 0 stands for the lowest
  GraphPtr findFirstVariant(uint64_t contextId, uint64_t graphId) const { return findForExecute({contextId, graphId}); }
  GraphPtr findByRegistryId(uint64_t registryId) const;

  std::vector<GraphPtr> variantsOf(uint64_t contextId, uint64_t graphId) const;
  bool hasGraphsOf(uint64_t contextId) const;

 private:
  Guarded<std::map<GraphVariantKey, GraphPtr>> graphs_;
};

// Graphs that are left at exit are forgotten, without a call into the graph runtime.
LoadedGraphTable& getLoadedGraphTable();

// Logs that a command names a graph that is not there.
Status graphNotFound(uint64_t graphId);

}  // namespace vrek::daxel::skel
