/*
 * Answers questions about a context from its settings and keeps its derived state in step: the
 * memory total, the load requests and the retention marks of its graphs. Loading or unloading
 * happens elsewhere; afterwards settleGraphs recomputes the total and adjusts the flags of the
 * graphs that are now in the given state. Methods that need several guarded members copy one out,
 * or read it first, before they lock the next.
 */
#include "backend/objects/context.h"

#include <algorithm>

#include "backend/handles/handle_map.h"
#include "backend/lists.h"
#include "formats/api/enum_text.h"
#include "formats/bytes.h"

namespace vrek::daxel {

Status DaxelContext::checkGraphAddAllowed() const {
  // Tested first, so an invalid context reports the communication error even if it was also
  // deserialized.
  if (invalid_) return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "context %u is invalid\n", handle);
  if (settings.get(ContextDaxelSettings::kFromBinary)) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Unable to add graph, a deserialized context cannot be modified\n");
  }
  return VREK_SUCCESS;
}

uint32_t DaxelContext::getPriority() const { return sanitizePriority(settings.get(ContextDaxelSettings::kPriority)); }

void DaxelContext::updateApiVersionSetting() {
  // One copy serves both comparisons, so a concurrent change cannot make them judge different
  // versions.
  const Vrek_Version_t version = clientApiVersion.copy();
  if (isSameVersion(version, {})) API_WARNING("API version is not set, found empty version info.\n");
  settings.set(ContextDaxelSettings::kApiVersionCurrent, isSameVersion(version, kBackendApiVersion));
}

void DaxelContext::markAsyncExecution() {
  // No method clears the flag again, so it stays set even if the depth later becomes 0.
  if (getAsyncExecutionQueueDepth() != 0) asyncExecution_ = true;
}

void DaxelContext::setSharedResourceEnabled(bool enabled) {
  if (settings.get(ContextDaxelSettings::kMemoryLimitHint) != 0) {
    // Only a warning: the value is stored all the same.
    API_WARNING("Memory limit hint is enabled while trying to enable sharedResource, may lead to failure\n");
  }
  sharedResourceEnabled_ = enabled;
}

bool DaxelContext::hasDetachableBuffers() const {
  return settings.getOr(ContextDaxelSettings::kDetachableBuffers, false);
}

uint64_t DaxelContext::getGroupSpillFillSize() const {
  return settings.getOr(ContextDaxelSettings::kGroupSpillFillSize, 0);
}

uint64_t DaxelContext::getReusedIoLimit() const {
  return mebibytes(settings.get(ContextDaxelSettings::kReusedIoLimitMb));
}

bool DaxelContext::hasDeviceKey(DaxelDeviceKey key) const { return std::ranges::count(*deviceKeys.lock(), key) != 0; }

void DaxelContext::addMemHandle(std::span<const uint32_t> handles) {
  for (const uint32_t memHandle : handles) {
    API_VERBOSE("Adding MemHandle: contextId 0x%x adding handle %p\n", handle, toHandle(memHandle));
    memHandles_.lock()->push_back(memHandle);
  }
}

bool DaxelContext::removeMemHandle(uint32_t memHandle) {
  API_VERBOSE("Deleting MemHandle: contextId 0x%x deleting handle %p\n", handle, toHandle(memHandle));
  return eraseFirst(*memHandles_.lock(), memHandle);
}

std::optional<GraphLoadRecord> DaxelContext::findGraphRecord(uint64_t graphId) const {
  const auto records = graphRecords.lock();
  for (const GraphLoadRecord& record : *records) {
    // The returned copy shares ownership of the graph, which therefore outlives the lock and a
    // removal of the record.
    if (record.graph->graphId == graphId) return record;
  }
  return std::nullopt;
}

void DaxelContext::trackAppliedAdapter(uint32_t graphId, const std::string& graphName) {
  // Read before the lock on lora is taken, so that the two locks never nest.
  const bool preloadInUse = settings.get(ContextDaxelSettings::kLoraPreload);
  lora.lock()->trackAppliedAdapter(graphId, graphName, preloadInUse);
}

void DaxelContext::recomputeMemoryUsage() {
  uint64_t loadedGraphs = 0;
  for (const GraphLoadRecord& record : graphRecords.copy()) {
    if (record.graph->isLoaded()) loadedGraphs += record.graph->pdEstimate;
  }
  const auto account = memory.lock();
  // Rebuilt from scratch, so repeated calls do not add up. With fixed memory of 100, a loaded
  // graph of 30 and an unloaded one of 50, the total is 130.
  account->total = account->getFixedMemory() + loadedGraphs;
}

void DaxelContext::settleGraphs(bool loaded) {
  recomputeMemoryUsage();
  const std::vector<std::string> retained = graphRetentionOrder.copy();
  for (const GraphLoadRecord& record : graphRecords.copy()) {
    DaxelGraph& graph = *record.graph;
    // Graphs in the other state keep their flags: a call with true does not touch a graph that
    // failed to load.
    if (graph.isLoaded() != loaded) continue;
    // Only graphs named in the retention order have their mark changed; an empty order changes
    // none.
    if (std::ranges::count(retained, graph.name()) != 0) graph.settings.set(GraphDaxelSettings::kRetentionMark, loaded);
    graph.setLoadRequested(loaded);
  }
}

}  // namespace vrek::daxel
