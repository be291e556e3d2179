// Graphs run in environments of the graph runtime, each with worker threads of one priority. All graphs of a priority
// class share one, which is opened for the first and closed after the last. The environment of the normal class is the
// default: it stays open for as long as the backend is initialized.
#pragma once

#include <array>

#include "backend/objects/graph.h"
#include "backend/router/graph_env_opener.h"

namespace vrek::daxel {

class GraphEnvRegistry {
 public:
  static constexpr uint32_t kDefaultEnvId = 0;
  static constexpr uint32_t kInvalidEnvId = kNotSpecified;

  struct Joined {
    Status status;
    uint32_t envId;  // kInvalidEnvId after a failure
  };

  explicit GraphEnvRegistry(GraphEnvOpener& router);
  ~GraphEnvRegistry();

  // Only the priority chooses the environment, and the runtime its thread counts.
  Joined addToGraphEnv(const GraphEnvParams& params);
  // Moves the graph, and its setting of the environment id, to the environment of the priority.
  Joined switchGraphEnv(DaxelGraph& graph, const GraphEnvParams& params);
  // Gives up one use.
  void closeGraphEnv(uint32_t envId);
  // kInvalidEnvId when that of the priority is not in use.
  uint32_t findEnvForPriority(uint32_t priority) const;

  Status openDefaultGraphEnv();
  void closeDefaultGraphEnv();

  // The default's handle stands in for an environment that is not in use. 0 when there is none.
  uint64_t getRemoteHandle(uint32_t envId) const;
  uint64_t getDefaultRemoteHandle() const { return getRemoteHandle(kInvalidEnvId); }

 private:
  struct Environment {
    uint64_t remoteHandle = 0;
    uint32_t users = 0;  // 0: the slot is free
  };

  struct Table {
    bool inUse(uint32_t envId) const { return envId < slots.size() && slots[envId].users != 0; }
    size_t countInUse() const;
    // Answers the slot's handle.
    uint64_t acquireSlot(uint32_t envId, uint32_t priority);
    // Answers the handle of the environment that this leaves unused, or 0.
    uint64_t releaseSlot(uint32_t envId);
    void registerDefault();

    std::array<Environment, 8> slots;
    bool hasDefault = false;  // which counts as a user of its slot
  };

  Joined join(uint32_t priority);
  Status openEnv(uint32_t envId, uint32_t priority);
  void closeEnv(uint32_t envId);

  GraphEnvOpener& router_;
  // Held across calls into the graph runtime, so that readers of the table need not wait for those.
  ApiMutex operationMutex_;
  Guarded<Table> table_;
};

}  // namespace vrek::daxel
