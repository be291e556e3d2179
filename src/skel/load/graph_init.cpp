/*
 * Loads a graph into the runtime and publishes it in the loaded graph table, or takes it out
 * again. Loading acquires its resources step by step: a graph id, a place in a graph environment,
 * mapped buffers, the program and the backend's records. Scope guards undo what has been acquired
 * and are dismissed only once the table has accepted the graph. Destruction works from the loaded
 * graph alone. A separate map remembers which backend contexts were created here, so that no
 * others are removed along with the last graph.
 */
#include "skel/load/graph_init.h"

#include <velkor/gpe.h>

#include "backend/router/config_options.h"
#include "backend/router/router.h"
#include "graph/graph.h"
#include "platform/scope_guard.h"
#include "runtime_api/owned_graphs.h"
#include "runtime_api/programs/program.h"
#include "skel/load/runtime_load.h"
#include "skel/state/context_signal_map.h"
#include "tensors/tensor.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kFailure = VREK_GRAPH_ERROR_CREATE_FAILED;

// The backend's records of contexts that exist only because the host has loaded graphs into them, by id.
using BackendContexts = Guarded<std::map<uint64_t, std::shared_ptr<DaxelContext>>>;

// One map for the whole process, made on first use. It is reached through the lock that Guarded
// hands out.
BackendContexts& getBackendContexts() {
  static BackendContexts contexts;
  return contexts;
}

// If no context object comes back, nothing is recorded, and releaseBackendContext will then leave
// that id alone. The lock is held across both creation and recording, so a concurrent release
// cannot look for the entry between the two.
void addBackendContext(Bundle& bundle, uint64_t contextId) {
  const auto contexts = getBackendContexts().lock();
  if (auto context = bundle.contexts.createWithKey(contextId).object) (*contexts)[contextId] = std::move(context);
}

std::vector<size_t> storageSizes(std::span<kivra::Tensor* const> tensors) {
  std::vector<size_t> sizes;
  for (const kivra::Tensor* tensor : tensors) sizes.push_back(tensor->total_storage_bytes());
  return sizes;
}

// Builds the table's record without publishing it. The buffers and the backend graph are still to
// be added by registerGraph.
GraphPtr makeLoadedGraph(const GraphLoad& load, VelkorNNGraph* program, velkor_nn_env_t env) {
  auto graph = std::make_shared<LoadedGraph>();
  graph->key = load.key();
  graph->priority = load.record.executionPriority;
  graph->coreId = load.multiCore.coreId;
  graph->reservedWeights = load.reservedWeights;
  graph->cachedVtcmYield = load.record.loadedGraphFlag != 0;
  graph->setHandles(program, env);
  // The handle stands for either a GPE program or a core graph. Only a core graph can be asked for
  // its tensors, so for a program the required sizes are left unset.
  if (!kivra::gpe::GPEProgram::from_handle(program)) {
    const kivra::GraphIo& io = kivra::Graph::from_handle(program)->io();
    graph->inputs.requiredBytes = storageSizes(io.inputs());
    graph->outputs.requiredBytes = storageSizes(io.outputs());
  }
  return graph;
}

// Under the handle that the host has asked for, if it has.
std::shared_ptr<DaxelGraph> addBackendGraph(Bundle& bundle, const GraphLoad& load, uint32_t envId) {
  const GraphRecord& record = load.record;
  // Slot 0 means that the host asks for no particular handle, and the registry then chooses one.
  const uint64_t slot = record.registrySlot;
  const auto graph =
      (slot != 0 ? bundle.graphs.createWithKey(slot, record.name) : bundle.graphs.add(record.name)).object;
  if (!graph)
    return API_FAIL(nullptr, "Graph registry slot %" PRIu64 " already occupied during cache deserialize\n", slot);

  // The host's graph stays the host's, kept by the loaded graph of the transport's table, which alone deletes it: this
  // record keeps no core graph that the backend's roads could reach.
  graph->contextHandle = static_cast<uint32_t>(record.contextId);
  graph->settings.set(GraphDaxelSettings::kGraphEnvId, envId);
  graph->settings.set(GraphDaxelSettings::kNumCores, load.multiCore.numCores);
  // Only a graph with a handle chosen by the host takes over the host's graph id and counts as
  // finalized from the start.
  if (slot != 0) {
    graph->graphId = record.graphId;
    graph->settings.set(GraphDaxelSettings::kFinalized, true);
  }
  return graph;
}

Status refuseDuplicate(const GraphVariantKey& key) {
  return API_FAIL(kFailure, "Context id %" PRIu64 " and Graph %" PRIu64 " already exists\n", key.ctx, key.graph);
}

// The graph enters the table last, so that no other thread meets it half made.
Status registerGraph(Bundle& bundle, const GraphLoad& load, RuntimeLoad& runtime, VelkorNNGraph* program,
                     uint32_t envId, GraphPtr& registered) {
  const GraphRecord& record = load.record;
  LoadedGraphTable& table = getLoadedGraphTable();
  // Turns away a known duplicate before any backend record is made. It does not settle the matter,
  // since another thread may insert the same key afterwards; the insertion below decides.
  if (table.find(load.key())) return refuseDuplicate(load.key());
  if (gpe_set_retention_mode(runtime.env, program, /*retain=*/1) != 0) {
    return API_FAIL(kFailure, "Failed to set retention mode for graph %" PRIu64 "\n", record.graphId);
  }
  gpe_set_graph_name(program, record.name.c_str());

  const GraphPtr graph = makeLoadedGraph(load, program, runtime.env);
  graph->backendGraph = addBackendGraph(bundle, load, envId);
  if (!graph->backendGraph) return kFailure;
  const uint32_t handle = graph->backendGraph->handle;
  // The guards from here on run in reverse order on failure: the buffers go back first, then the
  // context is released, then the backend graph is deleted.
  ScopeGuard removeBackendGraph([&] { bundle.graphs.deleteGraph(*graph->backendGraph); });
  addBackendContext(bundle, record.contextId);
  // If the insertion fails because the key is taken, the table still has a graph of this context,
  // and the release leaves the context in place.
  ScopeGuard releaseContext([&] { releaseBackendContext(bundle, record.contextId); });
  graph->buffers = std::move(runtime.buffers);
  // The caller's undo deletes the program after this function has returned. Left in `graph`, the
  // buffers would go away with it before that.
  ScopeGuard returnBuffers([&] { runtime.buffers = std::move(graph->buffers); });  // until the program is deleted
  // From here on other threads can find the graph, so everything they may need has to be set by
  // now.
  if (!table.insert(graph)) return refuseDuplicate(load.key());
  returnBuffers.dismiss();
  releaseContext.dismiss();
  removeBackendGraph.dismiss();
  registered = graph;

  API_VERBOSE("Graph[%u]: Adding to Graph Table\n", handle);
  // The program's address is printed as a number and not followed, since another thread may
  // already be destroying the graph.
  API_VERBOSE("Deserialized and added graph, graph name: %s, context id %" PRIu64
              ", VREK graph id %u, velkor graph id %" PRIu64
              " in graph info, velkor graph id %u in runtime, morletGraphHandle %" PRIuPTR "\n",
              record.name.c_str(), record.contextId, handle, record.graphId, runtime.graphId,
              reinterpret_cast<uintptr_t>(program));
  API_VERBOSE("Number of existing graphs: %zu\n", table.size());
  return VREK_SUCCESS;
}

void logCompressionStatus(const GraphRecord& record, VelkorNNGraph* program, velkor_nn_env_t env) {
  if (!record.enablePravu && !record.pravuWeightCompression) return;
  const KeboCompressionStatus status = Router::getKeboCompressionStatus(program, env);
  API_VERBOSE("Compression status for PRAVU activations: %d, PRAVU Weights: %d, for graph %" PRIu64 "\n",
              status.activations, status.weights, record.graphId);
}

}  // namespace

// Changes `load` as it goes: the thread count in its record is replaced by the resolved one. The
// caller must have mapped any reserved weights beforehand.
Status initGraphWithSettings(Bundle& bundle, GraphLoad& load, ProfileWriter& profile, GraphPtr& loaded) {
  const uint64_t startUs = getTimeUs();
  GraphRecord& record = load.record;
  record.sorvikThreads = resolveNumSorvikThreads(record.sorvikThreads);
  RuntimeLoad runtime;
  // Nothing has been acquired yet, so a failure can simply return.
  if (const Status status = collectOptions(load, runtime)) return status;

  runtime.graphId = kivra::reserve_graph_ids(kivra::GraphOwner::Transport, /*count=*/1);
  // The id is this load's own until its graph takes it.
  ScopeGuard giveBackId([&] { kivra::give_back_graph_id(kivra::GraphOwner::Transport, runtime.graphId); });
  // The map learns the runtime id before deserialization starts, so that an abort has something to
  // name while the load runs.
  if (load.useContextSignalMap) {
    if (const Status status = getContextSignalMap().noteDeserializingGraph(load.abortable, runtime.graphId))
      return status;
  }

  const GraphEnvRegistry::Joined joined = bundle.graphEnvs.addToGraphEnv({.priority = record.executionPriority});
  API_VERBOSE("Added to graph env when adding graph %u\n", joined.envId);
  // Returns before the undo guard exists, so an environment that was not joined is not closed. The
  // reserved id is still given back.
  if (joined.status) {
    return API_FAIL(kFailure, "Failed to create new graph environment with error %d\n", lowWord(joined.status));
  }
  runtime.env = bundle.graphEnvs.getRemoteHandle(joined.envId);
  VelkorNNGraph* program = nullptr;
  // Captures `program` by reference, so it sees null if the buffers fail and the finished program
  // later. The cores are restored while the environment is still open. As the guard is declared
  // after `runtime` and `giveBackId`, the program is deleted before its buffers go and before its
  // id is given back.
  ScopeGuard undo([&] {
    if (program) deleteRuntimeGraph(runtime.env, program);
    restoreCores(runtime);
    bundle.graphEnvs.closeGraphEnv(joined.envId);
    API_VERBOSE("Calling close graph env due to error while adding graph %u\n", joined.envId);
  });

  if (const Status status = collectBuffers(load, runtime)) return status;
  program = deserializeGraph(load, runtime);
  // Told before the null check, so that the map hears of the end of a failed deserialization too.
  if (load.useContextSignalMap) getContextSignalMap().noteGraphDeserialized(load.abortable);
  if (!program) return kFailure;
  logCompressionStatus(record, program, runtime.env);
  if (reportElapsedTime(load.profileEvent, startUs, profile)) return kFailure;

  if (const Status status = registerGraph(bundle, load, runtime, program, joined.envId, loaded)) return status;
  // The graph now owns the program, its place in the environment and the id. The core settings
  // made for it stay in force.
  undo.dismiss();
  giveBackId.dismiss();
  return VREK_SUCCESS;
}

// The graph stays in the table while its execution is waited for, so that an abort can still find it.
bool destroyGraph(Bundle& bundle, const GraphPtr& graph, const char* occasion) {
  // Held to the end, so a second caller waits here, then finds the handle cleared and returns
  // false.
  const std::lock_guard lock(graph->mutex);
  VelkorNNGraph* const program = graph->programHandle();
  const velkor_nn_env_t env = graph->runtimeHandle();
  if (!program) return false;
  graph->setHandles(nullptr, 0);

  // The loaded graph still owns this record, so the reference stays valid after deleteGraph and
  // can give the environment id below.
  DaxelGraph& backendGraph = *graph->backendGraph;
  API_VERBOSE("Graph[%u]: Removing from Graph Table\n", backendGraph.handle);
  getLoadedGraphTable().erase(graph);
  bundle.graphs.deleteGraph(backendGraph);
  // The program goes on using the buffers, so it must be deleted before they are released.
  deleteRuntimeGraph(env, program);
  graph->buffers.release();
  API_VERBOSE("Calling close graph env %s %u\n", occasion, backendGraph.getGraphEnvId());
  bundle.graphEnvs.closeGraphEnv(backendGraph.getGraphEnvId());
  return true;
}

// To be called after the graph has left the table; while any graph of the context is still there,
// it does nothing. destroyGraph does not call it.
void releaseBackendContext(Bundle& bundle, uint64_t contextId) {
  if (getLoadedGraphTable().hasGraphsOf(contextId)) return;
  // The host's number may be another context's by now; only the one made here goes.
  const auto own = getBackendContexts().lock()->extract(contextId);
  if (own && !bundle.contexts.remove(*own.mapped())) API_VERBOSE("Context %" PRIu64 " had gone\n", contextId);
}

}  // namespace vrek::daxel::skel
