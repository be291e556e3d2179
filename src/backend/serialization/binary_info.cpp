/*
 * Fills the information record of a context binary in two passes. The first runs before the blob
 * is written: describeBackend resets the record and sets its version, describeTarget adds the
 * hardware or runs the platform's hook, and then graphs are listed, either from a preparation or
 * from tensor updates. The second, completeContextBinaryInfo, needs the figures recorded during
 * the writing and fills the per-graph blocks that the first pass reserved. Arrays for the record
 * come from the storage in the same OwnedBinaryInfo, so the two have to live together. Version 1
 * gets no such blocks and runs the hook in both passes.
 */
#include "backend/serialization/binary_info.h"

#include <stdexcept>

#include "backend/provider/build_id.h"
#include "backend/router/router.h"
#include "formats/api/deep_copy.h"
#include "formats/context_binary/daxel_info.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

// Once describeBackend has accepted a version, a false answer here means version 3.
bool isVersion1(const VrekSystemContext_BinaryInfo_t& info) {
  return info.version == VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1;
}

Status populateHwInfoBlob(Router& router, DaxelContext& context) {
  const Status status = router.runHook(Hook::PopulateHwInfoBlob, {.context = &context});
  if (status) API_ERROR("Failed to populate hwInforBlob\n");
  return status;
}

// A platform without the capability is no error: platformInfo then stays as describeBackend left
// it. Where the capability is claimed but nothing comes back, the whole description fails.
Status describePlatform(const Router& router, OwnedBinaryInfo& info) {
  if (!router.supports(Capability::DevicePlatformInfo)) return VREK_SUCCESS;
  const VrekDevice_PlatformInfo_t* platform = router.getPlatformInfo();
  if (!platform) return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "getPlatformInfo API failed\n");
  // The same storage takes the struct and whatever the deep copy allocates for it, so the record
  // does not depend on the router's own data.
  info.record.platformInfo = info.storage.allocate<VrekDevice_PlatformInfo_t>(1);
  if (deepCopyPlatformInfo(*info.record.platformInfo, *platform, info.storage)) return VREK_SUCCESS;
  API_ERROR("deepCopyPlatformInfo failed\n");
  // A failed copy leaves by exception, not by status, so the callers' status checks do not see it.
  throw std::runtime_error("deepCopyPlatformInfo failed");
}

Status describeHardware(const Bundle& bundle, const DaxelContext& context, OwnedBinaryInfo& info) {
  if (const Status status = describePlatform(*bundle.router, info)) return status;
  const uint32_t handle = context.deviceHandle;
  const auto device = bundle.devices.get(handle);
  if (!device) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to find device %p from registry\n", toHandle(handle));
  }
  // The metadata is a local, so the record gets a copy in the storage and not its address.
  const ContextBinaryInfo metadata = {.dspArch = device->settings.get(DeviceDaxelSettings::kDspArch)};
  info.record.socModel = device->settings.get(DeviceDaxelSettings::kSocModel);
  info.record.contextMetadataSize = sizeof metadata;
  info.record.contextMetadata = info.storage.copy(arrayOf(&metadata, 1));
  return VREK_SUCCESS;
}

Status describeBackend(uint32_t version, uint64_t blobSize, OwnedBinaryInfo& info) {
  // Checked before the record is touched, so a rejected version leaves the earlier contents in
  // place.
  if (version != VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1 && version != VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Invalid context binary info version settings passed.\n");
  }
  // Replaces the whole record, and fields not named here go back to their defaults. Anything
  // filled in earlier would be lost, which is why both preparations call this first.
  info.record = {.version = version,
                 .backendId = kBackendId,
                 .buildId = getBuildId(),
                 .coreApiVersion = kCoreApiVersion,
                 .backendApiVersion = kBackendApiVersion,
                 .socVersion = "",
                 .contextBlobVersion = blob::kContextBlobVersion,
                 .contextBlobSize = blobSize};
  return VREK_SUCCESS;
}

// What the binary is for: the hardware, or for the first version, whatever the platform adds.
Status describeTarget(Bundle& bundle, DaxelContext& context, OwnedBinaryInfo& info) {
  // The choice reads the version from the record, so describeBackend must have succeeded before.
  return isVersion1(info.record) ? populateHwInfoBlob(*bundle.router, context)
                                 : describeHardware(bundle, context, info);
}

// Sets the count and the array together, so that they cannot disagree, and returns the array as a
// span for the caller to fill by index.
std::span<VrekSystemContext_GraphInfo_t> allocateGraphs(size_t count, OwnedBinaryInfo& info) {
  info.record.numGraphs = static_cast<uint32_t>(count);
  info.record.graphs = info.storage.allocate<VrekSystemContext_GraphInfo_t>(count);
  return {info.record.graphs, count};
}

// Only reserves the block and states its size. completeContextBinaryInfo later writes a
// GraphBlobInfo through this pointer after a cast, so the type allocated here and the type in that
// cast must stay the same.
void allocateGraphBlobInfo(VrekSystemContext_GraphInfo_t& entry, OwnedBinaryInfo& info) {
  entry.graphBlobInfoSize = sizeof(GraphBlobInfo);
  entry.graphBlobInfo = info.storage.allocate<GraphBlobInfo>(1);
}

// The array belongs to the storage, but each record is copied as a plain struct: pointers inside
// it still lead to what the graph's tensor refers to.
Vrek_Tensor_t* copyRecords(std::span<DaxelTensor* const> tensors, OwnedBinaryInfo& info) {
  Vrek_Tensor_t* records = info.storage.allocate<Vrek_Tensor_t>(tensors.size());
  for (size_t index = 0; index < tensors.size(); ++index) records[index] = tensors[index]->clientTensor;
  return records;
}

// Lists the graph's full inputs and outputs, but as updateable only the tensors of this update. A
// graph with 3 inputs and 1 output, of which 2 tensors were updated, gives the counts 3, 1 and 2.
// The name is copied into the storage, unlike in describeGraph.
VrekSystemContext_GraphInfo_t describeUpdatedGraph(const GraphTensorUpdate& update, OwnedBinaryInfo& info) {
  const DaxelGraph& graph = *update.graph;
  VrekSystemContext_GraphInfo_t entry = {.version = info.record.version,
                                         .graphName = info.storage.copy(graph.name().c_str()),
                                         .numInputs = static_cast<uint32_t>(graph.inputs.size()),
                                         .inputs = copyRecords(graph.inputs, info),
                                         .numOutputs = static_cast<uint32_t>(graph.outputs.size()),
                                         .outputs = copyRecords(graph.outputs, info),
                                         .numUpdateableTensors = static_cast<uint32_t>(update.tensors.size()),
                                         .updateableTensors = info.storage.copy(std::span(update.tensors))};
  if (!isVersion1(info.record)) allocateGraphBlobInfo(entry, info);
  return entry;
}

Status describeUpdatedGraphs(const DaxelContext& context, std::span<const GraphTensorUpdate> updates,
                             OwnedBinaryInfo& info) {
  const std::set<uint32_t> graphs = context.graphHandles.copy();
  // The null test comes first, so that the handle is not read through an empty pointer.
  // describeUpdatedGraph relies on this check when it dereferences the graph.
  const auto isOfContext = [&](const GraphTensorUpdate& update) {
    return update.graph && graphs.contains(update.graph->handle);
  };
  // One foreign graph refuses the whole list before anything is allocated. An empty list passes.
  if (!std::ranges::all_of(updates, isOfContext)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "An update names a graph that is not the context's\n");
  }
  const auto entries = allocateGraphs(updates.size(), info);
  for (size_t index = 0; index < updates.size(); ++index) entries[index] = describeUpdatedGraph(updates[index], info);
  return VREK_SUCCESS;
}

// Missing inputs or outputs are logged but do not stop the description. The name is not copied:
// the entry points at the string inside the metadata, so the preparation's list of graphs must not
// be changed or destroyed while the record is in use.
VrekSystemContext_GraphInfo_t describeGraph(const blob::GraphMetadata& graph, size_t index, OwnedBinaryInfo& info) {
  if (graph.inputs.empty()) API_ERROR("No graph inputs present for graph [%zu]\n", index);
  if (graph.outputs.empty()) API_ERROR("No graph outputs present for graph [%zu]\n", index);
  VrekSystemContext_GraphInfo_t entry = {.version = info.record.version,
                                         .graphName = graph.name.c_str(),
                                         .numInputs = static_cast<uint32_t>(graph.inputs.size()),
                                         .inputs = info.storage.copy(std::span(graph.inputs)),
                                         .numOutputs = static_cast<uint32_t>(graph.outputs.size()),
                                         .outputs = info.storage.copy(std::span(graph.outputs))};
  if (!isVersion1(info.record)) {
    allocateGraphBlobInfo(entry, info);
  } else if (graph.name.empty()) {
    API_ERROR("No graph name present for graph [%zu]\n", index);
  }
  return entry;
}

GraphBlobInfo makeGraphBlobInfo(const DaxelGraph& graph, const GraphRamUsage& usage) {
  // A total size other than zero wins over the plain size: total 8 with size 4 reports 8, while
  // total 0 with size 4 reports 4.
  const uint32_t vtcmTotalSize = graph.settings.get(Settings::kVtcmTotalSize);
  return {.spillFillBufferSize = usage.spillFillSize,
          .vtcmSize = vtcmTotalSize != 0 ? vtcmTotalSize : graph.settings.get(Settings::kVtcmSize),
          .optimizationLevel = graph.settings.getOr(Settings::kOptimizationLevel, 0),
          .weightCompression = graph.settings.get(Settings::kKebo),
          .sorvikThreads = graph.settings.get(Settings::kSorvikThreads),
          .nativeKChannelSize = usage.nativeKChannelSize,
          .nativeVChannelSize = usage.nativeVChannelSize,
          .isSafeShareIO = usage.isSafeShareIo,
          .graphIOTensorSize = usage.ioTensorSize,
          .opDataSize = usage.opDataSize,
          .constSize = usage.constSize,
          .ddrTensorSize = usage.ddrTensorSize,
          .sharedWeightSize = usage.sharedWeightsSize};
}

}  // namespace

Status prepareContextBinaryInfo(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                uint32_t version, OwnedBinaryInfo& info) {
  if (const Status status = describeBackend(version, prepared.blobSize, info)) return status;
  if (const Status status = describeTarget(bundle, context, info)) return status;
  // The layout has one entry for each prepared graph, in the same order. completeContextBinaryInfo
  // pairs entries with prepared.graphs by index, so this order must be kept.
  const std::vector<blob::GraphMetadata>& graphs = prepared.layout.context.graphs;
  const auto entries = allocateGraphs(graphs.size(), info);
  for (size_t index = 0; index < graphs.size(); ++index) entries[index] = describeGraph(graphs[index], index, info);
  return VREK_SUCCESS;
}

Status prepareContextBinaryInfo(Bundle& bundle, DaxelContext& context, uint64_t blobSize,
                                std::span<const GraphTensorUpdate> updates, uint32_t version, OwnedBinaryInfo& info) {
  if (const Status status = describeBackend(version, blobSize, info)) return status;
  if (const Status status = describeTarget(bundle, context, info)) return status;
  // Version 1 goes on even without updates, and then gets a graph count of 0.
  if (!isVersion1(info.record) && updates.empty()) return VREK_SUCCESS;
  const Status status = describeUpdatedGraphs(context, updates, info);
  if (status) API_ERROR("Failed to populate the the graph meta data with updated tensors\n");
  return status;
}

Status getPendingTensorUpdates(const Bundle& bundle, const DaxelContext& context,
                               std::vector<GraphTensorUpdate>& updates) {
  updates.clear();
  // Walks a copy of the handles, so a graph may be gone from the registry by the time its turn
  // comes. It is then skipped.
  for (const uint32_t handle : context.graphHandles.copy()) {
    const std::shared_ptr<DaxelGraph> graph = bundle.graphs.get(handle);
    if (!graph) continue;
    const GraphLock lock(*graph);
    if (lock.refused()) {
      // Drops what earlier graphs contributed, so that a refusal does not leave a partial list.
      updates.clear();
      return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
    }
    if (graph->updatedTensors.empty()) continue;
    // The entry shares ownership of the graph, which keeps it alive for as long as the caller
    // keeps the list. The lock, in contrast, ends with this round of the loop.
    GraphTensorUpdate& update = updates.emplace_back(GraphTensorUpdate{graph, {}});
    for (const auto& [id, tensor] : graph->updatedTensors) update.tensors.push_back(tensor->clientTensor);
  }
  return VREK_SUCCESS;
}

Status completeContextBinaryInfo(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                 VrekSystemContext_BinaryInfo_t& info) {
  if (isVersion1(info)) return populateHwInfoBlob(*bundle.router, context);
  // Taken as a copy, and only useful after the blob was written, since the writer records each
  // graph's usage. The lookup by handle below throws if a graph has no entry.
  const RamUsageSummary summary = context.ramUsage.copy();
  // The record must come from the same preparation: graph and entry are matched by index alone.
  for (size_t index = 0; index < prepared.graphs.size(); ++index) {
    const DaxelGraph& graph = *prepared.graphs[index];
    *static_cast<GraphBlobInfo*>(info.graphs[index].graphBlobInfo) =
        makeGraphBlobInfo(graph, summary.graphs.at(graph.handle));
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
