#include "backend/contexts/list_survey.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/graph_loader.h"
#include "backend/contexts/priority.h"
#include "formats/graph_blob/graph_blob.h"

namespace vrek::daxel {
namespace {

using Settings = ContextDaxelSettings;

constexpr Status kUnusable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
constexpr uint64_t kSharedResourceSlotSize = 1 << 24;

// Each core of such a device has memory of its own.
bool isOffChip(const DaxelDevice& device) {
  const auto hardware = hardwareOf(device);
  if (hardware.empty()) return false;
  const auto* extension = static_cast<const VrekDaxelDevice_InfoExtension_t*>(hardware.front().deviceInfoExtension);
  return extension && extension->deviceType == VREK_DAXEL_DEVICE_TYPE_OFF_CHIP;
}

}  // namespace

Status ListSurvey::addContext(DaxelContext& context, Bytes buffer, ContextConfigs configs) {
  enterInGroup(context);
  ContextBinary binary(buffer);
  if (const Status status = readBinary(context, binary)) return status;

  VtcmSharing vtcm;
  for (size_t index = 0; index < binary.metadata().graphs.size(); ++index) {
    const blob::GraphMetadata& metadata = binary.metadata().graphs[index];
    DaxelGraph scratch;
    if (adoptStoredPriority(bundle_, context, scratch, metadata.priority)) return kUnusable;
    if (const Status status = recordSizes(context, metadata, binary.graphData(index), index)) return status;
    if (const Status status = checkSharing(context, metadata, scratch.getPriority(), vtcm)) return status;
  }

  if (vtcm.possible) {
    records_.findContext(context.handle)->vtcmSize = vtcm.size;
    anySharesVtcm_ = true;
  }
  // The groups are formed by the priority that the context will end up with.
  if (configs && (options_.concurrent || vtcm.possible)) {
    if (applyPriorityConfigBeforeGraphInit(bundle_, context, configs)) return kUnusable;
    records_.updatePriority(context.handle, context.getPriority());
  }
  return VREK_SUCCESS;
}

void ListSurvey::enterInGroup(DaxelContext& context) {
  if (groupId_ == 0) groupId_ = context.handle;
  if (options_.concurrent) context.settings.set(Settings::kConcurrentResourceSharing, true);
  if (options_.reservesAddressSpace()) {
    context.setSharedResourceEnabled(true);
    const auto sharing = context.sharing.lock();
    sharing->sharedResourceGroup = groupId_;
    sharing->sharedResourceSlot = (records_.contexts().size() + 1) * kSharedResourceSlotSize;
  }
  if (options_.reusedIoLimitMb == 0) return;
  context.settings.set(Settings::kHasReusedIoLimit, true);
  // The whole group's buffers are counted once.
  if (context.handle == groupId_) {
    context.settings.set(Settings::kReusedIoLimitMb, options_.reusedIoLimitMb);
    API_VERBOSE("Setting group reused IO limit to %" PRIu64 " MB for context 0x%x\n", options_.reusedIoLimitMb,
                context.handle);
  }
}

Status ListSurvey::readBinary(DaxelContext& context, ContextBinary& binary) {
  if (const Status status = binary.getCacheRecordFromOrxen()) {
    return API_FAIL(status, "Unable to get compatible DAXEL cache from ORXEN, aborting\n");
  }
  if (const Status status = binary.findContextBlob()) return status;
  // Bad metadata does not stop the list: it will fail this context's own load.
  if (binary.readContextBlobMetadata() == VREK_SUCCESS) {
    context.clientApiVersion.exchange(binary.apiVersion());
    context.updateApiVersionSetting();
  }
  const blob::ContextMetadata& metadata = binary.metadata();
  context.settings.set(Settings::kCreatedInList, true);
  context.settings.set(Settings::kSharedSpillFill, metadata.usesFarMemory);
  anyUsesFarMemory_ |= metadata.usesFarMemory;

  if (const Status status = adoptStoredPriority(bundle_, context, metadata.priority)) return status;
  records_.addContext(context.handle, context.getPriority());

  if (binary.hasSharedWeightsInOrxen()) {
    if (const Status status = binary.loadSharedWeightsFromOrxen()) {
      return API_FAIL(status, "Failed to get external shared weights from ORXEN for metadata loop\n");
    }
  }
  for (const SharedWeightBlob& weights : binary.sharedWeights()) {
    records_.findContext(context.handle)->sharedWeightsSizes.push_back(weights.data.size());
  }
  return VREK_SUCCESS;
}

Status ListSurvey::recordSizes(const DaxelContext& context, const blob::GraphMetadata& metadata, Bytes graph,
                               size_t index) {
  if (graph.empty()) return API_FAIL(kUnusable, "Failed to get blob pointer for graph %zu.\n", index);
  const auto spillFill = blob::getGraphSpillFillBufferSizes(graph, metadata.requestedFeatures[Feature::NumCores]);
  if (!spillFill) return API_FAIL(kUnusable, "Failed to get graph spillfill buffer sizes\n");
  const auto figures = blob::getGraphMemoryFigures(graph);
  if (!figures)
    return API_FAIL(kUnusable, "Failed to read out shared resources meta data of graph %zu, core 0.\n", index);

  records_.addGraph(context.handle, metadata.name);
  GraphSizeRecord& record = *records_.findGraph(context.handle, metadata.name);
  if (isOffChip(device_)) {
    record.spillFillPerCore = spillFill->perCore;
  } else {
    record.spillFillTotal = spillFill->total;
  }
  record.nonSharedWeightsPerCore = {figures->constSize};
  record.ioSize = figures->graphIOTensorSize;
  includeAdapters(adapterSizes_, metadata);
  return VREK_SUCCESS;
}

Status ListSurvey::checkSharing(const DaxelContext& context, const blob::GraphMetadata& metadata, uint32_t priority,
                                VtcmSharing& vtcm) {
  if (!options_.shareResources || deviceHasMulticoreHardware(device_)) return VREK_SUCCESS;
  const bool samePriority = priority == context.getPriority();
  if (options_.mode == SharingMode::Concurrent && !samePriority) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                    "The priorities of graphs must match with the priorities of their context! Context Priority %u, "
                    "Graph Priority %u\n",
                    context.getPriority(), priority);
  }
  if (options_.mode != SharingMode::AddressSpace && options_.mode != SharingMode::Buffers) return VREK_SUCCESS;

  const uint32_t size = metadata.vtcmSize != 0 ? metadata.vtcmSize : metadata.requestedFeatures[Feature::VtcmSize];
  if (vtcm.size != 0 && vtcm.size != size) {
    API_WARNING(
        "Disable VTCM context sharing for graphs within context 0x%x, as the VTCM size of the graphs doesn't match "
        "with "
        "other graphs in the same context! VTCM size for the graphs in current context: %u and %u\n",
        context.handle, vtcm.size, size);
    vtcm.possible = false;
  }
  vtcm.size = size;
  maxGraphVtcmSize_ = std::max(maxGraphVtcmSize_, size);
  if (!samePriority) {
    API_WARNING(
        "Disable VTCM context sharing for graphs within context 0x%x, as the priorities of graphs doesn't match with "
        "the "
        "priority of their context! Context Priority %u, Graph Priority %u\n",
        context.handle, context.getPriority(), priority);
    vtcm.possible = false;
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
