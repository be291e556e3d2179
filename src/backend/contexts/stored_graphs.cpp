/*
 * Builds a graph object from its description in a binary and enters it in the context.
 * `addStoredGraph` drives the steps, and their order matters: settings and features are stored in
 * the graph before its size estimate reads them, and the context's GPE records are made before the
 * graph's own record. The first step that fails ends the work, and nothing done so far is rolled
 * back here. The returned outcome tells the creation whether the context may stay.
 */
#include "backend/contexts/stored_graphs.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/priority.h"
#include "backend/contexts/size_estimate.h"
#include "backend/devices/devices.h"
#include "backend/devices/features.h"
#include "backend/router/config_options.h"
#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "formats/graph_blob/graph_blob.h"
#include "formats/graph_blob/program_blob.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;
using kivra::gpe::GpeBlobTools;

constexpr Status kUnusable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;

Status initAsyncPath(Bundle& bundle, DaxelContext& context, DaxelGraph& graph) {
  // A device outside the async map needs no hook, which counts as success.
  if (!isDeviceInAsyncContextMap(bundle, context.deviceHandle)) return VREK_SUCCESS;
  const HookTarget target = {
      .graph = &graph, .key = firstDeviceKey(context), .value = context.getAsyncExecutionQueueDepth()};
  if (bundle.router->runHook(Hook::InitAsyncPath, target))
    return API_FAIL(kUndefinedStatus, "Failed to init async path\n");
  return VREK_SUCCESS;
}

void takeSettings(DaxelGraph& graph, const blob::GraphMetadata& metadata) {
  graph.graphId = metadata.id;
  graph.partialAdapterSize = metadata.partialAdapterSize;
  graph.settings.set(Settings::kDynamicInput, metadata.dynamicInputs);
  graph.settings.set(Settings::kDynamicOutput, metadata.dynamicOutputs);
  // The only value here that is not taken over as stored: the thread count is resolved first.
  graph.settings.set(Settings::kSorvikThreads, resolveNumSorvikThreads(metadata.sorvikThreads));
  graph.settings.set(Settings::kDulmarThreads, metadata.dulmarThreads);
  graph.settings.set(Settings::kVtcmTotalSize, metadata.vtcmTotalSize);
  graph.settings.set(Settings::kVtcmOffset, metadata.vtcmOffset);
  graph.settings.set(Settings::kPakroMode, metadata.pakroRequest);
}

void takeTensors(DaxelGraph& graph, const blob::GraphMetadata& metadata) {
  const auto take = [&](const std::vector<Vrek_Tensor_t>& descriptions, std::vector<DaxelTensor*>& list) {
    for (const Vrek_Tensor_t& description : descriptions) {
      // Tensors are keyed by id, so one that is listed both as an input and as updatable is
      // created once, from the description met first, and both lists point to the same object. The
      // graph's map owns it; the lists hold plain pointers that are valid as long as its entry is.
      std::unique_ptr<DaxelTensor>& tensor = graph.tensors[description.id];
      if (!tensor) tensor = std::make_unique<DaxelTensor>(description);
      list.push_back(tensor.get());
    }
  };
  take(metadata.inputs, graph.inputs);
  take(metadata.outputs, graph.outputs);
  take(metadata.updatableTensors, graph.updatableTensors);
  graph.storedEncodings = metadata.tensorStorage;
  graph.nodeNames = metadata.nodeNames;
}

Status joinGraphEnv(Bundle& bundle, DaxelGraph& graph) {
  if (!bundle.router->supports(Capability::GraphEnvironments)) return VREK_SUCCESS;
  // The parameters come from the graph as it stands now, so `takeSettings` has to run before this.
  const auto [status, envId] = bundle.graphEnvs.addToGraphEnv(graph.getGraphEnvParams());
  if (status) return API_FAIL(kUnusable, "Failed to add to graph environment.\n");
  graph.settings.set(Settings::kGraphEnvId, envId);
  return VREK_SUCCESS;
}

void turnFeaturesIntoSettings(DaxelGraph& graph, size_t index) {
  const auto take = [&](Feature feature, auto key, const char* name) {
    // Copies what is in `configuredFeatures` at this moment, so the features must be initialised
    // before. The size estimate later relies on the core count set this way.
    graph.settings.set(key, graph.configuredFeatures[feature]);
    API_VERBOSE("%s is set to %d for graph %zu\n", name, graph.settings.get(key), index);
  };
  take(Feature::Kebo, Settings::kKebo, "KEBO");
  take(Feature::KeboWeights, Settings::kKeboWeights, "KEBO_WEIGHTS");
  take(Feature::SparseWeightsCompression, Settings::kSparseWeightsCompression, "SPARSE_WEIGHTS_COMPRESSION");
  take(Feature::NumCores, Settings::kNumCores, "NUM_CORES");
  take(Feature::SlcAllocator, Settings::kSlcAllocate, "SLC_ALLOCATOR");
  take(Feature::Arch, Settings::kMinArch, "DSP ARCH graph");
  take(Feature::Bf16, Settings::kBf16Enabled, "BF16");
}

// Tells the context where the nodes of a graph program have their weights. Any other graph is passed over.
Status loadGpeBlobRecords(const Router& router, DaxelContext& context, Bytes program) {
  if (blob::getBlobFormat(program) != blob::BlobFormat::Program) return VREK_SUCCESS;
  // Set before the support check, so the context is marked even if the program is then refused.
  context.settings.set(ContextDaxelSettings::kGpeEnabled, true);
  if (!router.supports(Capability::Gpe)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Gpe is not supported for this platform\n");
  }
  API_VERBOSE("Found blob with gpe enabled\n");

  std::vector<GpeBlobTools::Entry> entries;
  uint64_t intermediateSize = 0;
  // The entries say where each node's pickle begins, and the second call gives the size of the
  // buffer for intermediate results. Either failing makes the binary unusable.
  if (GpeBlobTools::parse_barrel(program, entries) ||
      GpeBlobTools::getIntermediateBufferSize(program, intermediateSize)) {
    return API_FAIL(kUnusable, "GPE blob deserialize pickle offsets failed for graph\n");
  }
  const auto weights = blob::getPickleWeightOffsets(program);
  if (!weights) return API_FAIL(kUnusable, "Failed to get pickle offset info for GPE\n");

  const auto gpe = context.gpe.lock();
  // The program's start address is the key under which its records are found again, as the log
  // line below does. The lock is held to the end because `records` refers into the guarded state.
  std::vector<GpeBlobRecord>& records = gpe->blobs[program.data()];
  for (size_t node = 0; node < entries.size(); ++node) {
    const uint64_t offset = entries[node].offset;
    // This points into the binary's own bytes, which must therefore outlive the record. The weight
    // offset is turned from one relative to the program into one relative to the node's blob: a
    // node at 4096 with weights at 10240 gets 6144.
    records.push_back({.blob = program.data() + offset,
                       .blobOffset = offset,
                       .weightOffset = (*weights)[node].offset - offset,
                       .weightSize = (*weights)[node].size});
  }
  gpe->updateGpeIntermediateBufferSize(intermediateSize);
  API_VERBOSE("Allocating GPE Intermediate buffer with size: %" PRIu64 ". Total Wt size %" PRIu64
              " and data size is %zu\n",
              gpe->intermediateBufferSize, gpe->getGpeBlobTotalSize(program.data()), records.size());
  return VREK_SUCCESS;
}

bool isGraphEnabled(const std::string& name, const std::vector<std::string>& enabledGraphs) {
  // An empty list enables every graph. Otherwise the name must match an entry exactly.
  return enabledGraphs.empty() || std::ranges::count(enabledGraphs, name) != 0;
}

void logMemoryUsage(DaxelGraph& graph) {
  API_VERBOSE("Graph memory usage summary, context id %u, graph name:%s, velkor graph id %" PRIu64
              " in graph info: nonShared Wts/constSize %" PRIu64 ", graphIOTensorSize %" PRIu64
              " vtcm %u spillFillBufferSizes %" PRIu64 ", OpDataSize %" PRIu64 "\n",
              graph.contextHandle, graph.name().c_str(), graph.graphId, graph.memorySize(GraphMemory::NonSharedWeights),
              graph.memorySize(GraphMemory::Io), graph.configuredFeatures[Feature::VtcmSize],
              graph.memorySize(GraphMemory::SpillFill), graph.memorySize(GraphMemory::OpData));
}

Status enterInContext(DaxelContext& context, const GraphLoadRecord& record, const std::string& name, size_t index) {
  DaxelGraph& graph = *record.graph;
  graph.init(name, 0, context.handle, firstDeviceKey(context), 0);
  graph.settings.set(Settings::kFinalized, true);
  // Has to precede the estimate, which skips a graph that is not enabled and leaves it at 0. Such
  // a graph still gets a record, but its load is not requested.
  graph.settings.set(Settings::kEnabled, isGraphEnabled(name, context.enabledGraphs.copy()));
  graph.setLoadRequested(graph.isEnabled());
  // The record goes in before the estimate, so it remains in the context if the estimate fails.
  context.graphRecords.lock()->push_back(record);
  API_VERBOSE("Context Binary Graph %zu '%s' added for the processing\n", index, name.c_str());

  if (const Status status = estimateGraphPdSize(graph, context, record.serialized)) {
    return API_FAIL(status, "Failed to get graph estimation\n");
  }
  logMemoryUsage(graph);
  return VREK_SUCCESS;
}

}  // namespace

LoadOutcome addStoredGraph(Bundle& bundle, DaxelContext& context, DaxelDevice& device, const ContextBinary& binary,
                           const blob::GraphMetadata& metadata, size_t index) {
  const auto [handle, graph] = bundle.graphs.createGraph({}, context.getAsyncExecutionQueueDepth());
  if (!graph) return API_FAIL(refuseLoad(kUnusable), "Failed to create graph\n");
  // Entered straight after creation, so that the context knows of the graph however far the
  // following steps get.
  context.graphHandles.lock()->insert(handle);
  graph->usesSharedResources = context.isSharedResourceEnabled();

  if (const Status status = initAsyncPath(bundle, context, *graph)) return refuseLoad(status);
  if (const Status status = adoptStoredPriority(bundle, context, *graph, metadata.priority)) return refuseLoad(status);
  takeSettings(*graph, metadata);
  // A request of 0 asks for nothing and passes on any device.
  if (metadata.pakroRequest != 0 && !isPakroSupported(device)) return refuseLoad(VREK_COMMON_ERROR_NOT_SUPPORTED);
  // Unlike the other failures here, this one is not marked as refused, so the creation frees the
  // context instead of leaving it to the client.
  if (const Status status = joinGraphEnv(bundle, *graph)) return {status};
  takeTensors(*graph, metadata);
  initGraphDaxelFeatures(bundle, device, *graph, &metadata.requestedFeatures, &metadata.configuredFeatures);
  turnFeaturesIntoSettings(*graph, index);

  const Bytes serialized = binary.graphData(index);
  if (const Status status = loadGpeBlobRecords(*bundle.router, context, serialized)) {
    return API_FAIL(refuseLoad(status), "Failed to update gpe related information for graph %zu\n", index);
  }
  // `refuseLoad` marks only a real error as refused, so wrapping a success leaves a plain success.
  return refuseLoad(enterInContext(context, {graph, serialized, binary.offsetOf(serialized)}, metadata.name, index));
}

}  // namespace vrek::daxel
