#include "backend/objects/priority_records.h"

#include <algorithm>

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

void include(SharedResourcePlan::Sizes& sizes, uint64_t size) {
  sizes.largest = std::max(sizes.largest, size);
  sizes.sum += size;
}

void include(SpillFillNeeds& needs, const GraphSizeRecord& graph) {
  needs.total = std::max(needs.total, graph.spillFillTotal);
  needs.perCore.resize(std::max(needs.perCore.size(), graph.spillFillPerCore.size()));
  for (size_t core = 0; core < graph.spillFillPerCore.size(); ++core) {
    needs.perCore[core] = std::max(needs.perCore[core], graph.spillFillPerCore[core]);
  }
}

void include(SharedResourcePlan& plan, const ContextPriorityRecord& context) {
  for (const uint64_t size : context.sharedWeightsSizes) include(plan.sharedWeights, size);
  uint64_t contextIo = 0;
  for (const auto& [name, graph] : context.graphs) {
    for (const uint64_t size : graph.nonSharedWeightsPerCore) include(plan.nonSharedWeights, size);
    include(plan.spillFill, graph);
    include(plan.graphIo, graph.ioSize);
    contextIo += graph.ioSize;
  }
  plan.largestContextIo = std::max(plan.largestContextIo, contextIo);
}

void include(PriorityGroup& group, uint32_t handle, const ContextPriorityRecord& context) {
  group.contexts.push_back(handle);
  if (context.vtcmSize != 0) group.contextsByVtcmSize[context.vtcmSize].push_back(handle);
  for (const auto& [name, graph] : context.graphs) include(group.spillFill, graph);
}

}  // namespace

void ContextPriorityRecords::addContext(uint32_t context, uint32_t priority) {
  const auto [record, added] = contexts_.try_emplace(context);
  if (added) record->second.priority = priority;
}

void ContextPriorityRecords::addGraph(uint32_t context, const std::string& name) {
  if (ContextPriorityRecord* record = findContext(context)) record->graphs.try_emplace(name);
}

void ContextPriorityRecords::updatePriority(uint32_t context, uint32_t priority) {
  const auto found = contexts_.find(context);
  if (found == contexts_.end()) {
    return API_WARNING("Cannot update priority as Context %u is not present in the records\n", context);
  }
  API_VERBOSE("Updated context %u priority to %u\n", context, priority);
  found->second.priority = priority;
}

ContextPriorityRecord* ContextPriorityRecords::findContext(uint32_t context) {
  const auto found = contexts_.find(context);
  if (found == contexts_.end()) return API_FAIL(nullptr, "Context %u not present in the records\n", context);
  return &found->second;
}

GraphSizeRecord* ContextPriorityRecords::findGraph(uint32_t context, const std::string& name) {
  ContextPriorityRecord* record = findContext(context);
  if (!record) return nullptr;
  const auto found = record->graphs.find(name);
  if (found == record->graphs.end()) return API_FAIL(nullptr, "Graph %s not present in the records\n", name.c_str());
  return &found->second;
}

SharedResourcePlan buildSharedResourcePlan(const ContextPriorityRecords& records, bool perPriority) {
  SharedResourcePlan plan;
  for (const auto& [handle, context] : records.contexts()) {
    include(plan, context);
    if (perPriority) include(plan.groups[static_cast<int32_t>(context.priority)], handle, context);
  }
  return plan;
}

}  // namespace vrek::daxel
