// Which of a context's graphs have their LoRA adapter applied.
//
// Adapters are loaded into preload buffers, and graphs may share one: applying the adapter of one graph then overwrites
// those of the others. Without preload buffers only the graph that was served last has its adapter.
#pragma once

#include <vrek/daxel_config.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/status.h"

namespace vrek::daxel {

// One blob of shared weights in the context's binary.
struct LoraPreloadBuffer {
  std::string name;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool far = false;
  bool copyForLora = false;
  bool external = false;
};

class LoraState {
 public:
  using Groups = std::vector<std::vector<std::string>>;

  // A malformed list leaves no groups.
  Status setLoraPreloadBufferGroups(const VrekDaxelContext_LoraPreloadGroups_t& groups);
  const Groups& getLoraPreloadBufferGroups() const { return groups_; }

  void assignGraphToPreloadBuffer(uint32_t graphId, uint32_t bufferIndex) { bufferOfGraph_[graphId] = bufferIndex; }
  void clearPreloadBufferAssignments() { bufferOfGraph_.clear(); }

  void trackAppliedAdapter(uint32_t graphId, const std::string& graphName, bool preloadInUse);
  bool isAdapterApplied(uint32_t graphId, const std::string& graphName) const;
  std::set<uint32_t> getAppliedGraphIds() const;

  std::vector<LoraPreloadBuffer> preloadBuffers;

 private:
  bool shareBuffer(uint32_t graphId, uint32_t otherId) const;

  Groups groups_;
  std::map<uint32_t, uint32_t> bufferOfGraph_;
  std::map<uint32_t, std::string> applied_;  // graph names by id; a name may be empty
};

}  // namespace vrek::daxel
