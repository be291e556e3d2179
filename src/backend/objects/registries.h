// The registries of graphs, contexts and devices: handle maps, with the operations that span several of their objects.
#pragma once

#include <set>
#include <string_view>

#include "backend/handles/handle_map.h"
#include "backend/objects/context.h"
#include "backend/objects/device.h"
#include "backend/objects/graph.h"

namespace vrek::daxel {

class DaxelGraphRegistry : public HandleMap<DaxelGraph> {
 public:
  Added createGraph(std::string_view name, uint32_t asyncQueueDepth = 0) { return add(name, asyncQueueDepth); }
  // Refuses a graph that has gone already.
  Status deleteGraph(const DaxelGraph& graph);

  Status checkDuplicateGraphName(const std::set<uint32_t>& handles, std::string_view name) const;
  // Appends the graph runtime's ids of those that are loaded or finalized.
  Status collectGraphIds(const std::set<uint32_t>& handles, std::vector<uint64_t>& ids) const;
};

class ContextRegistry : public HandleMap<DaxelContext> {
 public:
  Added createContext() { return add(); }
  // Refuses a context that has gone already.
  Status deleteContext(const DaxelContext& context);

  // Count the members of the group that a context leads, and keep the leader, whose handle stays taken until the last
  // has gone. The release answers the leader when it was the last.
  void addGroupReference(uint32_t leader);
  std::shared_ptr<DaxelContext> releaseGroupReference(uint32_t leader);

 private:
  struct Group {
    uint32_t members = 0;
    std::shared_ptr<DaxelContext> leader;  // null for one that had gone before the first joined
  };
  Guarded<std::map<uint32_t, Group>> groups_;
};

class DeviceRegistry : public HandleMap<DaxelDevice> {
 public:
  Added createDevice() { return add(); }

  Status registerContext(uint32_t deviceHandle, uint32_t contextHandle);
  Status deregisterContext(uint32_t deviceHandle, uint32_t contextHandle);
  // Appends the keys of the devices, each once.
  void collectDeviceKeys(const std::set<uint32_t>& handles, std::vector<DaxelDeviceKey>& keys) const;

 private:
  std::shared_ptr<DaxelDevice> getOrReport(uint32_t handle) const;
};

}  // namespace vrek::daxel
