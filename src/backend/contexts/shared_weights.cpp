/*
 * Enters each shared weight blob of a binary as a preload buffer, and later decides which of those
 * buffers a LoRA graph starts from. Registration has to come first and in blob order: the
 * assignment takes `origin`, an index among the binary's blobs, directly as a buffer index. The
 * copies that further graphs need are appended behind the registered buffers, in the list that
 * `context.lora` guards.
 */
#include "backend/contexts/shared_weights.h"

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

// Answers the buffer's index.
size_t addPreloadBuffer(DaxelContext& context, const ContextBinary& binary, const SharedWeightBlob& weights,
                        bool copy) {
  const uint8_t* data = weights.data.data();
  // An external blob is known by its address, any other by its distance from the start of the
  // context blob.
  const uint64_t place = weights.external ? reinterpret_cast<uintptr_t>(data) : data - binary.contextBlob().data();
  if (const auto info = context.callbackInfo.lock(); info->callbacks) {
    info->addExtSharedWeights(binary.offsetOf(binary.contextBlob()));
  }
  const auto lora = context.lora.lock();
  lora->preloadBuffers.push_back({.size = weights.data.size(),
                                  .offset = place,
                                  .far = weights.far,
                                  .copyForLora = copy,
                                  .external = weights.external && !copy});
  return lora->preloadBuffers.size() - 1;
}

std::map<std::string, size_t> preloadGroupsByGraphName(const DaxelContext& context) {
  std::map<std::string, size_t> groupOf;
  const auto lora = context.lora.lock();
  const LoraState::Groups& groups = lora->getLoraPreloadBufferGroups();
  for (size_t group = 0; group < groups.size(); ++group) {
    // A name that stands in two groups ends up in the later one.
    for (const std::string& name : groups[group]) groupOf[name] = group;
  }
  return groupOf;
}

}  // namespace

uint64_t registerSharedWeightBlobs(DaxelContext& context, const ContextBinary& binary) {
  context.contextBlobOffset = binary.offsetOf(binary.contextBlob());
  uint64_t total = 0;
  for (const SharedWeightBlob& weights : binary.sharedWeights()) {
    addPreloadBuffer(context, binary, weights, /*copy=*/false);
    // Reserved sizes are rounded up blob by blob, while the total that is answered stays exact.
    if (context.deferredGraphInit) context.totalWeightSize += roundUpForReservation(weights.data.size());
    total += weights.data.size();
  }
  return total;
}

void assignLoraPreloadBuffers(DaxelContext& context, const ContextBinary& binary, size_t origin,
                              std::span<const size_t> graphs) {
  if (origin >= binary.sharedWeights().size()) {
    return API_ERROR("Invalid origin blob index %zu for LoRA preload buffer assignment\n", origin);
  }
  const std::map<std::string, size_t> groupOf = preloadGroupsByGraphName(context);
  std::map<size_t, uint32_t> slotOfGroup;
  std::vector<size_t> bufferOfSlot;

  const auto slotFor = [&](const std::string& name) {
    const auto fresh = static_cast<uint32_t>(bufferOfSlot.size());
    const auto group = groupOf.find(name);
    // A graph without a group takes a fresh slot. With a and b in one group, the graphs a, c, b
    // get the slots 0, 1, 0, and only c causes a copy.
    const uint32_t slot = group == groupOf.end() ? fresh : slotOfGroup.try_emplace(group->second, fresh).first->second;
    if (slot == fresh) {
      bufferOfSlot.push_back(slot == 0 ? origin
                                       : addPreloadBuffer(context, binary, binary.sharedWeights()[origin], true));
    }
    return slot;
  };

  for (const size_t index : graphs) {
    // Each lock lasts for one statement, so none is held when `slotFor` locks the LoRA state to
    // add a buffer.
    const std::shared_ptr<DaxelGraph> graph = context.graphRecords.lock()->at(index).graph;
    const uint32_t slot = slotFor(graph->name());
    // The record keeps the buffer's index but the LoRA state gets the slot. With two registered
    // blobs and origin 1, slot 0 is buffer 1 and slot 1 is buffer 2.
    context.graphRecords.lock()->at(index).preloadBufferIndex = static_cast<int32_t>(bufferOfSlot[slot]);
    context.lora.lock()->assignGraphToPreloadBuffer(static_cast<uint32_t>(graph->graphId), slot);
    API_VERBOSE("Assigned LoRA preload buffer %u to graph %s (graphIndex=%zu)\n", slot, graph->name().c_str(), index);
  }
}

}  // namespace vrek::daxel
