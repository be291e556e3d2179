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
  Status deleteGraph(uint32_t handle);

  Status checkDuplicateGraphName(const std::set<uint32_t>& handles, std::string_view name) const;
  // Appends the graph runtime's ids of those that are loaded or finalized.
  Status collectGraphIds(const std::set<uint32_t>& handles, std::vector<uint64_t>& ids) const;
};

class ContextRegistry : public HandleMap<DaxelContext> {
 public:
  Added createContext() { return add(); }
  Status deleteContext(uint32_t handle);

  // Count the members of the group that a context leads. The release tells whether it was the last.
  void addGroupReference(uint32_t leader) { ++(*groupMembers_.lock())[leader]; }
  bool releaseGroupReference(uint32_t leader);

 private:
  Guarded<std::map<uint32_t, uint32_t>> groupMembers_;
};

class DeviceRegistry : public HandleMap<DaxelDevice> {
 public:
  Added createDevice() { return add(); }
  Status deleteDevice(uint32_t handle);

  Status registerContext(uint32_t deviceHandle, uint32_t contextHandle);
  Status deregisterContext(uint32_t deviceHandle, uint32_t contextHandle);
  // Appends the keys of the devices, each once.
  void collectDeviceKeys(const std::set<uint32_t>& handles, std::vector<DaxelDeviceKey>& keys) const;

 private:
  std::shared_ptr<DaxelDevice> getOrReport(uint32_t handle) const;
};

}  // namespace vrek::daxel
