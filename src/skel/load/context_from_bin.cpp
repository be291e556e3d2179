// The command that creates a context from a binary. It loads all the graphs that the host has selected, or none.
#include <velkor/gpe.h>

#include <algorithm>

#include "backend/profile/flat_writers.h"
#include "formats/context_blob/context_metadata.h"
#include "graph/load/pickle_validation.h"
#include "platform/scope_guard.h"
#include "platform/shared_memory.h"
#include "skel/commands/handlers.h"
#include "skel/load/context_request.h"
#include "skel/state/context_signal_map.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kFailure = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;

Status readMetadata(const ContextBinRequest& request, blob::ContextMetadata& metadata) {
  if (request.legacyMetadata)
    return API_FAIL(VREK_CONTEXT_ERROR_BINARY_VERSION, "VREK binary blob version check failed\n");
  if (const Status status = blob::deserializeContextMetadata(request.metadata, metadata)) {
    return API_FAIL(status, "Failed to read out the number of graphs and context priority in the binary.\n");
  }
  const size_t count = metadata.graphs.size();
  if (count > request.graphs.size() || count > request.blobs.size()) {
    return API_FAIL(kFailure, "Failed to read out graph %zu.\n", std::min(request.graphs.size(), request.blobs.size()));
  }
  if (request.weightListCount > count) {
    return API_FAIL(kFailure, "Can't have more VAs than graphs in the context binary!\n");
  }
  return VREK_SUCCESS;
}

bool addReservedBuffers(const ContextBinRequest& request, ContextBuffers& buffers) {
  for (const auto& [graphId, record] : request.reservedOwnWeights) {
    const bool isWanted = record.registered && request.weights.contains(graphId);
    if (isWanted && !addResBufMapInfo(buffers.nonShared[graphId], record)) return false;
  }
  const SwVaResBufMapInfo& shared = request.reservedSharedWeights;
  return !shared.present || addResBufMapInfo(buffers.shared, shared);
}

void logFeatures(const blob::GraphMetadata& graph) {
  const FeatureTable& features = graph.configuredFeatures;
  const auto logFlag = [&](const char* name, Feature feature) {
    API_VERBOSE("contextFromBin: %s: %s for graph_id: %" PRIu64 "\n", name, features[feature] ? "true" : "false",
                graph.id);
  };
  logFlag("enablePravu", Feature::Kebo);
  logFlag("enablePravuWeights", Feature::KeboWeights);
  logFlag("enableSparseWeightsCompression", Feature::SparseWeightsCompression);
  API_VERBOSE("contextFromBin: enableSlcAlloc: %u for graph_id: %" PRIu64 "\n", features[Feature::SlcAllocator],
              graph.id);
}

// Every graph's list holds all the shared regions. Of those that are replaceable, it gets only its own.
Status selectWeights(const ContextBinRequest& request, size_t index, GraphLoad& load) {
  GraphBuffers& buffers = load.buffers;
  buffers.sharedWeightsCount = request.sharedWeightsCount;
  const auto list = request.weights.find(load.record.graphId);
  if (list == request.weights.end()) return VREK_SUCCESS;

  for (size_t position = 0; position < list->second.size(); ++position) {
    const Region region = list->second[position];
    const bool isMissing = region.va == 0 && region.size == 0;
    if (std::ranges::count(request.graphs, position, &GraphEntry::replaceableIndex) == 0) {
      if (isMissing) return API_FAIL(kFailure, "Failed to read correct VA\n");
      buffers.weights.push_back(region);
      continue;
    }
    --buffers.sharedWeightsCount;
    if (position != request.graphs[index].replaceableIndex) continue;
    if (isMissing) {
      return API_FAIL(kFailure, "Failed to read correct replaceable weight VA for graph %" PRIu64 "\n",
                      load.record.graphId);
    }
    buffers.replaceableWeights = region;
  }
  return VREK_SUCCESS;
}

Status validate(const ContextBinRequest& request, Bytes blob, velkor_nn_env_t env) {
  using kivra::PickleFit;
  constexpr uint32_t kLastArchWithOneMatrixThread = 84;
  const ValidationTarget& target = request.target;
  const velkor_nn_device_info_t device{
      .vtcm_size = target.vtcmSizeKb,
      .arch = target.arch,
      .dulmar_threads = target.arch > kLastArchWithOneMatrixThread ? 2 : target.dulmarThreads,
      .fennor_threads = target.fennorThreads,
      .core_count = std::max(target.coreCount, 1u)};

  switch (static_cast<PickleFit>(gpe_validate_pickle(env, &device, blob.data(), static_cast<int32_t>(blob.size())))) {
    case PickleFit::Exact:
      API_VERBOSE("Context is validated and is optimal.\n");
      return VREK_SUCCESS;
    case PickleFit::Inexact:
      if (request.strictValidation == 1) {
        return API_FAIL(VREK_CONTEXT_ERROR_BINARY_SUBOPTIMAL,
                        "Context is sub-optimal. Please re-prepare the context.\n");
      }
      API_VERBOSE("Context is validated and sub-optimal.\n");
      API_VERBOSE("Context can be re-prepared for better performance.\n");
      return VREK_SUCCESS;
    case PickleFit::None:
    default:
      return API_FAIL(kFailure, "Context is invalid. Please re-prepare the context.\n");
  }
}

// A graph's patch text in the request, which ends at a NUL or with the slot. Empty when the request has none.
class PatchSlot {
 public:
  PatchSlot(MutableBytes slots, size_t index) {
    constexpr size_t kSize = ConcurrencySettings::kPatchSize;
    if (!slots.empty()) bytes_ = slots.subspan(index * kSize, kSize);
  }

  std::string read() const {
    const std::string text(bytes_.begin(), std::ranges::find(bytes_, '\0'));
    return text == "no_segments" ? "" : text;
  }

  void update(std::string text) const {
    if (text.empty() || text == read()) return;
    text.resize(bytes_.size());
    std::ranges::copy(text, bytes_.begin());
  }

 private:
  MutableBytes bytes_;
};

GraphLoad describeGraph(const ContextBinRequest& request, const blob::GraphMetadata& graph, size_t index) {
  const GraphEntry& entry = request.graphs[index];
  GraphLoad load{.blob = request.blobs[index],
                 .record = {.ioDmaBypass = request.target.ioDmaBypass,
                            .contextId = request.contextId,
                            .registrySlot = entry.registrySlot,
                            .deferredCompiles = request.deferredCompiles,
                            .vtcmRequestTimeout = request.vtcmRequestTimeout},
                 .buffers = {.spillFill = entry.spillFill,
                             .mcSpillFill = entry.mcSpillFill,
                             .vtcmBackup = request.vtcmBackup,
                             .intermediateBufferVa = entry.intermediateBufferVa},
                 .multiCore = request.multiCore,
                 .concurrency = request.concurrency,
                 .vtcmContextGroup = request.vtcmContextGroup,
                 .useContextSignalMap = request.useContextSignalMap,
                 .profileEvent = VREK_PROFILE_EVENT_LOAD_ACCELERATOR};
  blob::fastDeserializeGraph(graph, load.record);
  load.multiCore.metadata = entry.mcMetadata;
  load.concurrency.enabled = request.concurrentGraphs[index] == '1';
  return load;
}

class ContextCreation {
 public:
  ContextCreation(Command& command, const ContextBinRequest& request) : command_(command), request_(request) {}

  // Every way out but success gives back the graphs that this load made, and no other.
  Status run() {
    const uint64_t contextId = request_.contextId;
    ScopeGuard undo([&] { destroyLoadedGraphs(); });
    if (request_.useContextSignalMap) abortable_ = getContextSignalMap().add(contextId);
    Status status = withoutExceptions([&] { return loadGraphs(); });
    if (request_.useContextSignalMap && getContextSignalMap().remove(abortable_)) status = VREK_CONTEXT_ERROR_ABORTED;
    if (status) return status;
    undo.dismiss();
    getContextVaMap().lock()->insert_or_assign(contextId, std::move(reserved_));
    const bool recorded = reportElapsedTime(VREK_PROFILE_EVENT_LOAD_DSP, command_.startUs, profile_) == VREK_SUCCESS;
    return recorded ? VREK_SUCCESS : VREK_CONTEXT_ERROR_SET_PROFILE;
  }

 private:
  Status loadGraphs() {
    reserved_ = findContextBuffers(request_.contextId).value_or(ContextBuffers());
    if (!addReservedBuffers(request_, reserved_)) return kFailure;
    blob::ContextMetadata metadata;
    if (const Status status = readMetadata(request_, metadata)) return status;
    if (command_.attachProfile(profile_)) return API_FAIL(kFailure, "Fail to set create from binary flat data\n");

    const size_t count = metadata.graphs.size();
    API_VERBOSE("UnBlobbing %zu graphs\n", count);
    loaded_.reserve(count);
    for (size_t index = 0; index < count; ++index) {
      if (request_.useContextSignalMap && getContextSignalMap().isAborted(abortable_)) {
        API_VERBOSE("Context[%" PRIu64 "]: aborted before reading graph data\n", request_.contextId);
        return VREK_CONTEXT_ERROR_ABORTED;
      }
      const blob::GraphMetadata& graph = metadata.graphs[index];
      if (request_.blobs[index].empty()) continue;
      if (request_.weightListCount < count && !request_.weights.contains(graph.id)) {
        API_VERBOSE("Graph %" PRIu64 " of context %" PRIu64 " enabled but not selected, skip.\n", graph.id,
                    request_.contextId);
        continue;
      }
      if (const Status status = loadGraph(graph, index)) return status;
    }
    return VREK_SUCCESS;
  }

  Status loadGraph(const blob::GraphMetadata& graph, size_t index) {
    logFeatures(graph);
    GraphLoad load = describeGraph(request_, graph, index);
    load.abortable = abortable_;
    if (const Status status = selectWeights(request_, index, load)) return status;
    if (const Status status = validate(request_, load.blob, command_.bundle.graphEnvs.getDefaultRemoteHandle()))
      return status;

    load.reservedWeights = reserved_.ofGraph(graph.id);
    ResBufMapState mapped(request_.contextId, graph.id);
    if (const Status status = mapped.map(load.reservedWeights)) return status;

    const PatchSlot slot(request_.patchSlots, index);
    load.concurrency.patch = slot.read();
    GraphPtr loaded;
    if (initGraphWithSettings(command_.bundle, load, profile_, loaded)) {
      return API_FAIL(kFailure,
                      "Failed to deserialize graph %" PRIu64 ". %" PRIu64 " bytes of memory on DSP allocated\n",
                      graph.id, getDspHeapUsedBytes());
    }
    loaded_.push_back(std::move(loaded));
    slot.update(load.concurrency.patch);
    return VREK_SUCCESS;
  }

  // A graph that a context free has taken meanwhile is gone already, and whatever has its key now is another's.
  void destroyLoadedGraphs() {
    for (const GraphPtr& graph : loaded_) {
      if (!destroyGraph(command_.bundle, graph, "while destroying graph")) {
        API_VERBOSE("Graph %" PRIu64 " of context %" PRIu64 " was freed before its load failed\n", graph->key.graph,
                    graph->key.ctx);
      }
    }
    releaseBackendContext(command_.bundle, request_.contextId);
  }

  Command& command_;
  const ContextBinRequest& request_;
  ProfileInitFlatDataWriter profile_;
  ContextBuffers reserved_;
  AbortableLoad abortable_;
  std::vector<GraphPtr> loaded_;  // as each is made
};

}  // namespace

Status contextFromBin(Command& command) {
  ContextBinRequest request;
  if (const Status status = readContextBinRequest(command.request, request)) return status;
  return ContextCreation(command, request).run();
}

}  // namespace vrek::daxel::skel
