#include "skel/state/context_signal_map.h"

#include <velkor/velkor_nn.h>

namespace vrek::daxel::skel {

AbortableLoad ContextSignalMap::add(uint64_t contextId) {
  AbortableLoad load{.contextId = contextId};
  {
    const auto creations = creations_.lock();
    load.id = ++creations->lastLoad;
    creations->byLoad.emplace(load.id, Creation{.contextId = contextId});
  }
  API_VERBOSE("Context[%" PRIu64 "]: context added to Context Signal Map\n", contextId);
  return load;
}

bool ContextSignalMap::remove(AbortableLoad load) {
  const auto entry = creations_.lock()->byLoad.extract(load.id);
  if (!entry) return false;
  if (entry.mapped().aborted) API_VERBOSE("Context[%" PRIu64 "]: aborted successfully\n", load.contextId);
  API_VERBOSE("Context[%" PRIu64 "]: context data cleared from Context Signal Map\n", load.contextId);
  return entry.mapped().aborted;
}

void ContextSignalMap::forget(uint64_t contextId) {
  const size_t forgotten =
      std::erase_if(creations_.lock()->byLoad, [&](const auto& entry) { return entry.second.contextId == contextId; });
  if (forgotten) API_VERBOSE("Context[%" PRIu64 "]: context data cleared from Context Signal Map\n", contextId);
}

void ContextSignalMap::abort(uint64_t contextId, uint64_t env) {
  const auto creations = creations_.lock();
  bool found = false;
  for (auto& [id, creation] : creations->byLoad) {
    if (creation.contextId != contextId) continue;
    found = true;
    creation.aborted = true;
    if (creation.loadingGraph == 0) continue;
    API_VERBOSE("Context[%" PRIu64 "]: triggering init abort for graph %u\n", contextId, creation.loadingGraph);
    velkor_nn_trigger_graph_init_abort(env, creation.loadingGraph);
  }
  if (!found) {
    API_VERBOSE("Context[%" PRIu64 "]: can't abort, context doesn't exist in the Context Signal Map\n", contextId);
  }
}

bool ContextSignalMap::isAborted(AbortableLoad load) const {
  const auto creations = creations_.lock();
  const auto entry = creations->byLoad.find(load.id);
  return entry != creations->byLoad.end() && entry->second.aborted;
}

Status ContextSignalMap::noteDeserializingGraph(AbortableLoad load, uint32_t runtimeGraphId) {
  const auto creations = creations_.lock();
  const auto entry = creations->byLoad.find(load.id);
  if (entry == creations->byLoad.end()) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                    "Context[%" PRIu64 "]: context doesn't exist in the Context Signal Map\n", load.contextId);
  }
  if (entry->second.aborted) {
    API_VERBOSE("Context[%" PRIu64 "]: aborted before deserializing graph %u\n", load.contextId, runtimeGraphId);
    return VREK_CONTEXT_ERROR_ABORTED;
  }
  entry->second.loadingGraph = runtimeGraphId;
  return VREK_SUCCESS;
}

void ContextSignalMap::noteGraphDeserialized(AbortableLoad load) {
  const auto creations = creations_.lock();
  if (const auto entry = creations->byLoad.find(load.id); entry != creations->byLoad.end()) {
    entry->second.loadingGraph = 0;
  }
}

ContextSignalMap& getContextSignalMap() {
  static ContextSignalMap map;
  return map;
}

}  // namespace vrek::daxel::skel
