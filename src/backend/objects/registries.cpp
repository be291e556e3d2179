#include "backend/objects/registries.h"

namespace vrek::daxel {

Status DaxelGraphRegistry::deleteGraph(const DaxelGraph& graph) {
  if (remove(graph)) return VREK_SUCCESS;
  return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Unable to delete non-existent graph handle %u\n", graph.handle);
}

Status DaxelGraphRegistry::checkDuplicateGraphName(const std::set<uint32_t>& handles, std::string_view name) const {
  for (const uint32_t handle : handles) {
    const auto graph = get(handle);
    if (graph && graph->name() == name) {
      return API_FAIL(VREK_GRAPH_ERROR_INVALID_NAME, "Graph name is a duplicate. Aborting creation of graph %s\n",
                      std::string(name).c_str());
    }
  }
  return VREK_SUCCESS;
}

Status DaxelGraphRegistry::collectGraphIds(const std::set<uint32_t>& handles, std::vector<uint64_t>& ids) const {
  for (const uint32_t handle : handles) {
    const auto graph = get(handle);
    if (!graph) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Graph %u not found in the registry\n", handle);
    if (graph->isLoaded() || graph->isFinalized()) ids.push_back(graph->graphId);
  }
  return VREK_SUCCESS;
}

Status ContextRegistry::deleteContext(const DaxelContext& context) {
  if (remove(context)) return VREK_SUCCESS;
  return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Unable to delete non-existent context handle %u\n",
                  context.handle);
}

void ContextRegistry::addGroupReference(uint32_t leader) {
  const auto groups = groups_.lock();
  Group& group = (*groups)[leader];
  if (group.members++ == 0) group.leader = get(leader);
}

std::shared_ptr<DaxelContext> ContextRegistry::releaseGroupReference(uint32_t leader) {
  const auto groups = groups_.lock();
  const auto found = groups->find(leader);
  if (found == groups->end() || --found->second.members != 0) return nullptr;
  auto last = std::move(found->second.leader);
  groups->erase(found);
  return last;
}

std::shared_ptr<DaxelDevice> DeviceRegistry::getOrReport(uint32_t handle) const {
  auto device = get(handle);
  if (!device) API_ERROR("Failed to find device %u from registry\n", handle);
  return device;
}

Status DeviceRegistry::registerContext(uint32_t deviceHandle, uint32_t contextHandle) {
  const auto device = getOrReport(deviceHandle);
  if (!device) return VREK_DEVICE_ERROR_INVALID_HANDLE;
  device->registerContext(contextHandle);
  return VREK_SUCCESS;
}

Status DeviceRegistry::deregisterContext(uint32_t deviceHandle, uint32_t contextHandle) {
  const auto device = getOrReport(deviceHandle);
  if (!device) return VREK_DEVICE_ERROR_INVALID_HANDLE;
  device->deregisterContext(contextHandle);
  return VREK_SUCCESS;
}

void DeviceRegistry::collectDeviceKeys(const std::set<uint32_t>& handles, std::vector<DaxelDeviceKey>& keys) const {
  for (const uint32_t handle : handles) {
    if (const auto device = get(handle)) {
      device->appendDeviceKeysTo(keys);
    } else {
      API_WARNING("Device %p not found in registry\n", toHandle(handle));
    }
  }
}

}  // namespace vrek::daxel
