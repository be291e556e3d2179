// The contexts that are being created right now and that the host may abort, each with the graph that is loading.
#pragma once

#include <unordered_map>

#include "backend/guarded.h"
#include "skel/service.h"

namespace vrek::daxel::skel {

class ContextSignalMap {
 public:
  void add(uint64_t contextId);

  // Answers whether its creation had been aborted.
  bool remove(uint64_t contextId);

  void abort(uint64_t contextId, uint64_t env);
  bool isAborted(uint64_t contextId) const;

  // Names the graph, by the runtime's id, that an abort must stop. Fails when the creation is aborted or unknown.
  Status noteDeserializingGraph(uint64_t contextId, uint32_t runtimeGraphId);
  void noteGraphDeserialized(uint64_t contextId);

 private:
  struct Creation {
    uint32_t loadingGraph = 0;
    bool aborted = false;
  };

  Guarded<std::unordered_map<uint64_t, Creation>> creations_;
};

ContextSignalMap& getContextSignalMap();

}  // namespace vrek::daxel::skel
