// The contexts that are being created right now and that the host may abort, each with the graph that is loading.
//
// Every abortable load has a record of its own, even where several loads of one context overlap, so that one that ends
// takes nothing from the others, and an abort of the context reaches each of them that is under way.
#pragma once

#include <unordered_map>

#include "backend/guarded.h"
#include "skel/service.h"

namespace vrek::daxel::skel {

// One load's record; an id of 0 names none.
struct AbortableLoad {
  uint64_t contextId = 0;
  uint64_t id = 0;
};

class ContextSignalMap {
 public:
  AbortableLoad add(uint64_t contextId);

  // Answers whether the load had been aborted.
  bool remove(AbortableLoad load);
  // Drops the records of every load of the context, which then fail at their next graph.
  void forget(uint64_t contextId);

  void abort(uint64_t contextId, uint64_t env);
  bool isAborted(AbortableLoad load) const;

  // Names the graph, by the runtime's id, that an abort must stop. Fails when the load is aborted or unknown.
  Status noteDeserializingGraph(AbortableLoad load, uint32_t runtimeGraphId);
  void noteGraphDeserialized(AbortableLoad load);

 private:
  struct Creation {
    uint64_t contextId = 0;
    uint32_t loadingGraph = 0;
    bool aborted = false;
  };
  struct Creations {
    std::unordered_map<uint64_t, Creation> byLoad;
    uint64_t lastLoad = 0;
  };

  Guarded<Creations> creations_;
};

ContextSignalMap& getContextSignalMap();

}  // namespace vrek::daxel::skel
