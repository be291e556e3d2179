/*
 * Works out what is needed to write a context's binary: its graphs, their serialized sizes, any
 * weight sharing, and the layout with the blob's total size. The steps depend on each other, since
 * sharing needs the measured graphs and replaces their sizes, and the layout needs the final
 * sizes. Without a container, the result is kept in the context and handed out again while the
 * context's graphs and the counted setting changes equal those in its source. Graphs, sizes and
 * metadata are parallel lists, matched by index here and in the code that writes and describes the
 * blob.
 */
#include "backend/serialization/prepared_context.h"

#include <numeric>

#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "backend/serialization/container_records.h"
#include "formats/context_blob/blob_extensions.h"
#include "formats/graph_blob/graph_blob.h"

namespace vrek::daxel {
namespace {

using Kept = std::shared_ptr<const PreparedContext>;
using Settings = GraphDaxelSettings;

constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

// The counts of changes are read before anything that they count, so that a change meanwhile makes the source stale.
PreparedContext::Source sourceOf(const Bundle& bundle, const DaxelContext& context) {
  PreparedContext::Source source{.contextSettingChanges = context.settings.changes()};
  for (const uint32_t handle : context.graphHandles.copy()) {
    const auto graph = bundle.graphs.get(handle);
    source.graphHandles.push_back(handle);
    // A graph that is gone counts as 0 so that both lists keep the same length. collectGraphs then
    // fails on its handle.
    source.graphSettingChanges.push_back(graph ? graph->settings.changes() : 0);
  }
  return source;
}

// What was prepared before a graph was added, or a setting changed, no longer describes the context.
Kept findPrepared(const DaxelContext& context, const PreparedContext::Source& source) {
  const std::any state = context.serialization.copy();
  if (!state.has_value()) return nullptr;
  // The cast needs the exact type that was stored and throws on any other, even on a pointer to a
  // non-const preparation.
  const Kept prepared = std::any_cast<Kept>(state);
  // Handles and counts must all be equal. A graph setting changed once since then moves a count
  // from, say, 4 to 5, and the preparation is made anew.
  return prepared->source == source ? prepared : nullptr;
}

// ---- The graphs ----

Status checkSerializable(const DaxelGraph& graph) {
  if (graph.isInvalid()) return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "graph is invalid\n");
  if (!graph.hasRequestedFeatures)
    return API_FAIL(VREK_CONTEXT_ERROR_GET_BINARY_FAILED, "Failed to get request daxel features\n");
  if (!graph.isFinalized()) {
    return API_FAIL(VREK_CONTEXT_ERROR_NOT_FINALIZED, "Graph %s was not finalized. Cannot create binary\n",
                    graph.name().c_str());
  }
  if (!graph.settings.getOr(Settings::kApiRecorder, false)) return VREK_SUCCESS;
  return API_FAIL(kNotSupported, "Api recorder does not support get context binary\n");
}

// Appends the graph's size to the list. A success that added no entry, several entries or a zero
// is treated as a failure, because an extra or missing entry would shift the sizes of later graphs
// against the graphs themselves. With 2 sizes before the call, there must be 3 after it.
Status measure(Bundle& bundle, const DaxelGraph& graph, std::vector<uint64_t>& sizes) {
  const size_t measured = sizes.size();
  const uint64_t env = bundle.graphEnvs.getRemoteHandle(graph.getGraphEnvId());
  if (const Status status = bundle.router->getGraphSerializedSize(graph, sizes, env)) {
    return API_FAIL(status, "Failed to get graph size for %s\n", graph.name().c_str());
  }
  if (sizes.size() == measured + 1 && sizes.back() != 0) return VREK_SUCCESS;
  return API_FAIL(VREK_CONTEXT_ERROR_GET_BINARY_SIZE_FAILED,
                  "contextGetGraphSize succeeded but added no size entries for graph %s\n", graph.name().c_str());
}

Status prepareAdapterInfo(const DaxelGraph& graph) {
  const std::string name = graph.name();
  // Both values must be there already for the step to be skipped. One alone is not enough.
  if (graph.partialAdapterSize != 0 && graph.hasQuantParamsHash()) {
    API_VERBOSE("Graph %s has partial adapter size = %" PRIu64 ", quant params blob hash = %" PRIu64
                ", skip getting these info\n",
                name.c_str(), graph.partialAdapterSize, graph.quantParamsHash.load());
    return VREK_SUCCESS;
  }
  if (graph.updatableTensors.empty()) {
    API_VERBOSE("Graph %s doesn't have updatable tensor\n", name.c_str());
    return VREK_SUCCESS;
  }
  API_VERBOSE("Start to preprocess adapter info for graph %s\n", name.c_str());
  if (const Status status = blob::preprocessAdapterInfo()) {
    return API_FAIL(status, "Fail to preprocess adapter info of Graph %s, err = %" PRIu64 "\n", name.c_str(), status);
  }
  API_VERBOSE("Successfully preprocess adapter info of Graph %s, partial adapter size = %" PRIu64
              ", quant params blob hash = %" PRIu64 ".\n",
              name.c_str(), graph.partialAdapterSize, graph.quantParamsHash.load());
  return VREK_SUCCESS;
}

// The graphs that the source names, which the preparation describes.
Status collectGraphs(Bundle& bundle, PreparedContext& prepared) {
  for (const uint32_t handle : prepared.source.graphHandles) {
    const auto graph = bundle.graphs.get(handle);
    if (!graph) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to find graph %u from registry\n", handle);
    if (const Status status = checkSerializable(*graph)) return status;
    if (const Status status = measure(bundle, *graph, prepared.graphSizes)) return status;
    if (const Status status = prepareAdapterInfo(*graph)) return status;
    prepared.graphs.push_back(graph);
  }
  return VREK_SUCCESS;
}

// ---- Weight sharing ----

bool refersToWeights(const DaxelContext& context) {
  return context.settings.get(ContextDaxelSettings::kReferenceWeightSharing);
}

bool sharesWeights(const DaxelContext& context) {
  return refersToWeights(context) || context.settings.get(ContextDaxelSettings::kWeightSharing);
}

// Runs before any graph is measured, so an unsupported request costs little.
Status checkWeightSharing(const DaxelContext& context, const DaxelDevice& device, bool forContainer) {
  if (refersToWeights(context)) {
    // shareWeights uses the container without a null check when weights are referred to, and
    // depends on this refusal.
    if (!forContainer) return API_FAIL(kNotSupported, "Reference Weight Sharing is only supported by Orxen\n");
    if (context.settings.get(ContextDaxelSettings::kLoraWeightSharing)) {
      return API_FAIL(kNotSupported, "Reference Weight Sharing is not supproted with LORA weight sharing\n");
    }
  }
  // Holds for both kinds of sharing.
  if (const uint32_t arch = device.settings.get(DeviceDaxelSettings::kDspArch); !isWeightSharingSupported(arch)) {
    return API_FAIL(kNotSupported, "Weight Sharing is not supported on v%u target\n", arch);
  }
  if (context.settings.get(ContextDaxelSettings::kGpeEnabled)) API_VERBOSE("Weight Sharing with GPE\n");
  return VREK_SUCCESS;
}

// For the log only. It reads both size lists by the same index, so shareWeights must have compared
// their lengths first.
void logReferenceWeightSharingStats(const WeightSharing& sharing) {
  uint64_t shared = 0;
  for (size_t index = 0; index < sharing.graphSizes.size(); ++index) {
    const uint64_t before = sharing.graphSizes[index], after = sharing.reducedGraphSizes[index];
    API_VERBOSE("[REF. WEIGHT SHARING] graph[%zu] originalGraphSize=%" PRIu64 " reducedGraphSize=%" PRIu64 "\n", index,
                before, after);
    // The sizes are unsigned, so a graph that grew must not be subtracted directly. From 100 to 70
    // counts as 30 shared, and from 100 to 120 as 0, since 120 - 120 is taken.
    shared += std::max(before, after) - after;
  }
  uint64_t total = 0;
  for (const std::vector<uint8_t>& pickle : sharing.weightPickles) {
    blob::WeightRange weights{};
    if (const auto found = blob::getContentRecordFromBarrel(pickle, weights); found == blob::ContentRecord::NoGraph) {
      API_VERBOSE("get_weight_offset_and_size failed with status %d, skipping pickle\n", static_cast<int>(found));
    } else {
      total += weights.size;
    }
  }
  // Keeps the division below from dividing by zero. Otherwise 30 bytes shared out of 120 are
  // logged as 25.00%.
  if (total == 0) return API_INFO("Reference weight sharing: no weights found, sharing percentage unavailable\n");
  API_VERBOSE("[REF. WEIGHT SHARING]Reference weight sharing stats: Total shared weights =%" PRIu64
              " B, sharingPercentage=%.2f%%\n",
              shared, 100.0 * static_cast<double>(shared) / static_cast<double>(total));
}

Status shareWeights(Router& router, DaxelContext& context, ContainerRecords* container, PreparedContext& prepared) {
  // From here on the preparation counts as sharing weights: the layout and the writer test whether
  // this optional is set.
  WeightSharing& sharing = prepared.sharing.emplace();
  if (refersToWeights(context)) {
    if (const Status status = container->getExistingReferenceSharedWeights(sharing.existing)) {
      return API_FAIL(status, "Error getting existing reference shared weight blobs from Orxen\n");
    }
  }
  for (const auto& graph : prepared.graphs) sharing.graphs.push_back(graph.get());
  // A copy of the sizes before sharing, kept for the statistics after prepared.graphSizes is
  // replaced.
  sharing.graphSizes = prepared.graphSizes;
  // One empty buffer for each graph, at the graph's index.
  sharing.weightPickles.resize(prepared.graphs.size());

  // A platform that fails leaves the sizes out.
  router.shareWeights(context, sharing);
  if (sharing.reducedGraphSizes.size() != prepared.graphSizes.size()) {
    return API_FAIL(VREK_CONTEXT_ERROR_GET_BINARY_FAILED,
                    "Failed to get graph sizes after shared weights processing\n");
  }
  if (!sharing.existing.empty()) logReferenceWeightSharingStats(sharing);
  // The layout and the writer use these sizes, so the slots fit the graphs without their shared
  // weights.
  prepared.graphSizes = sharing.reducedGraphSizes;
  return VREK_SUCCESS;
}

// ---- The blob ----

std::vector<Vrek_Tensor_t> describe(const std::vector<DaxelTensor*>& tensors) {
  std::vector<Vrek_Tensor_t> descriptions;
  for (const DaxelTensor* tensor : tensors) descriptions.push_back(tensor->clientTensor);
  return descriptions;
}

// A snapshot of the graph's settings. It does not follow later changes: those make the source
// differ, so that a new preparation is made.
blob::GraphMetadata describe(const DaxelGraph& graph) {
  const auto& settings = graph.settings;
  return {.name = graph.name(),
          .id = graph.graphId,
          .priority = graph.getPriority(),
          .sorvikThreads = settings.get(Settings::kSorvikThreads),
          .dulmarThreads = settings.get(Settings::kDulmarThreads),
          .vtcmSize = settings.get(Settings::kVtcmSize),
          .vtcmOffset = settings.get(Settings::kVtcmOffset),
          .vtcmTotalSize = settings.get(Settings::kVtcmTotalSize),
          .dynamicInputs = settings.get(Settings::kDynamicInput),
          .dynamicOutputs = settings.get(Settings::kDynamicOutput),
          .pakroRequest = settings.get(Settings::kPakroMode),
          .partialAdapterSize = graph.partialAdapterSize,
          .requestedFeatures = graph.requestedFeatures,
          .configuredFeatures = graph.configuredFeatures,
          .inputs = describe(graph.inputs),
          .outputs = describe(graph.outputs),
          .updatableTensors = describe(graph.updatableTensors),
          .nodeNames = graph.nodeNames};
}

// Takes the list by value, so the caller keeps the exact sizes, which the writer needs beside the
// rounded ones. If the alignment were 64, a size of 100 would become 128 and 128 would stay.
std::vector<uint64_t> aligned(std::vector<uint64_t> sizes) {
  for (uint64_t& size : sizes) size = saturatingRoundUp(size, blob::kContextBlobAlignment);
  return sizes;
}

Status layOutBlob(const DaxelContext& context, bool forContainer, PreparedContext& prepared) {
  blob::BlobSizeRequest& layout = prepared.layout;
  // Assigning the context afresh also empties its list of graphs, which is then filled in the
  // order of prepared.graphs.
  layout.context = {.priority = context.getPriority(),
                    .usesFarMemory = context.settings.get(ContextDaxelSettings::kSharedSpillFill),
                    .externalSharedWeights = forContainer};
  for (const auto& graph : prepared.graphs) layout.context.graphs.push_back(describe(*graph));
  layout.graphSizes = aligned(prepared.graphSizes);
  // The sizes are listed for a container too. The flag set above tells that the weights lie
  // outside the blob.
  if (prepared.sharing) layout.sharedWeightSizes = aligned(prepared.sharing->blobSizes);

  const auto [major, minor, patch] = blob::kContextBlobVersion;
  // This serializer serves the calculation alone. The writer sets up its own with the same layout,
  // so the layout must not change in between.
  if (const Status status = blob::GBCSerializer().calculateSize(layout, prepared.blobSize)) {
    return API_FAIL(status, "Context blob v%u.%u.%u size calculation failed\n", major, minor, patch);
  }
  API_VERBOSE("Context blob v%u.%u.%u size calculation passed\n", major, minor, patch);
  return VREK_SUCCESS;
}

Status prepare(Bundle& bundle, DaxelContext& context, ContainerRecords* container, PreparedContext& prepared) {
  // A context without graphs can be prepared without this capability.
  if (!prepared.source.graphHandles.empty() && !bundle.router->supports(Capability::PrepareLoaded)) {
    return API_FAIL(kNotSupported, "Daxel Prepare backend missing. Aborting Serialization\n");
  }
  const auto device = bundle.devices.get(context.deviceHandle);
  if (!device) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to find device from context\n");

  const bool shares = sharesWeights(context);
  if (const Status status = shares ? checkWeightSharing(context, *device, container) : VREK_SUCCESS) return status;
  if (const Status status = collectGraphs(bundle, prepared)) return status;
  // Placed after the graphs are collected, because it reads their sizes, and before the layout,
  // because it lowers them.
  if (const Status status = shares ? shareWeights(*bundle.router, context, container, prepared) : VREK_SUCCESS) {
    return status;
  }
  return layOutBlob(context, container, prepared);
}

}  // namespace

// The sum of the sizes before rounding, so it can be less than the room the weights take in a
// blob: 100 and 50 give 150. It is 0 without sharing or with no blobs.
uint64_t PreparedContext::sharedWeightsSize() const {
  return sharing ? std::reduce(sharing->blobSizes.begin(), sharing->blobSizes.end()) : 0;
}

Status contextPrepareForSerialization(Bundle& bundle, DaxelContext& context, ContainerRecords* container,
                                      Kept& prepared) {
  // A preparation for a container depends on what is in that, and serves one call.
  PreparedContext::Source source = sourceOf(bundle, context);
  prepared = container ? nullptr : findPrepared(context, source);
  if (prepared) return VREK_SUCCESS;

  // Built aside, so that a failure leaves the caller's pointer null and the preparation kept in
  // the context as it was.
  const auto fresh = std::make_shared<PreparedContext>();
  fresh->source = std::move(source);
  if (const Status status = prepare(bundle, context, container, *fresh)) return status;
  prepared = fresh;
  // Stores the pointer to const, the type that findPrepared casts to, and not `fresh`, whose type
  // differs. Callers that still hold the earlier preparation can go on using it.
  if (!container) context.serialization.exchange(prepared);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
