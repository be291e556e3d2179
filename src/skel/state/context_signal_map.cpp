#include "skel/state/context_signal_map.h"

#include <velkor/velkor_nn.h>

namespace vrek::daxel::skel {

void ContextSignalMap::add(uint64_t contextId) {
  creations_.lock()->try_emplace(contextId);
  API_VERBOSE("Context[%" PRIu64 "]: context added to Context Signal Map\n", contextId);
}

bool ContextSignalMap::remove(uint64_t contextId) {
  const auto entry = creations_.lock()->extract(contextId);
  if (!entry) return false;
  if (entry.mapped().aborted) API_VERBOSE("Context[%" PRIu64 "]: aborted successfully\n", contextId);
  API_VERBOSE("Context[%" PRIu64 "]: context data cleared from Context Signal Map\n", contextId);
  return entry.mapped().aborted;
}

void ContextSignalMap::abort(uint64_t contextId, uint64_t env) {
  const auto creations = creations_.lock();
  const auto entry = creations->find(contextId);
  if (entry == creations->end()) {
    return API_VERBOSE("Context[%" PRIu64 "]: can't abort, context doesn't exist in the Context Signal Map\n",
                       contextId);
  }
  Creation& creation = entry->second;
  creation.aborted = true;
  if (creation.loadingGraph == 0) return;
  API_VERBOSE("Context[%" PRIu64 "]: triggering init abort for graph %u\n", contextId, creation.loadingGraph);
  velkor_nn_trigger_graph_init_abort(env, creation.loadingGraph);
}

bool ContextSignalMap::isAborted(uint64_t contextId) const {
  const auto creations = creations_.lock();
  const auto entry = creations->find(contextId);
  return entry != creations->end() && entry->second.aborted;
}

Status ContextSignalMap::noteDeserializingGraph(uint64_t contextId, uint32_t runtimeGraphId) {
  const auto creations = creations_.lock();
  const auto entry = creations->find(contextId);
  if (entry == creations->end()) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                    "Context[%" PRIu64 "]: context doesn't exist in the Context Signal Map\n", contextId);
  }
  if (entry->second.aborted) {
    API_VERBOSE("Context[%" PRIu64 "]: aborted before deserializing graph %u\n", contextId, runtimeGraphId);
    return VREK_CONTEXT_ERROR_ABORTED;
  }
  entry->second.loadingGraph = runtimeGraphId;
  return VREK_SUCCESS;
}

void ContextSignalMap::noteGraphDeserialized(uint64_t contextId) {
  const auto creations = creations_.lock();
  if (const auto entry = creations->find(contextId); entry != creations->end()) entry->second.loadingGraph = 0;
}

ContextSignalMap& getContextSignalMap() {
  static ContextSignalMap map;
  return map;
}

}  // namespace vrek::daxel::skel
