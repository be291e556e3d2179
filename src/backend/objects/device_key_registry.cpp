/*
 * Tracks which devices and which backends use each process domain key. Devices are entered key by
 * key, and addBackend then copies the keys that the device itself lists into a separate map of
 * backends. Every operation takes the same recursive lock, so a caller can hold it across several
 * calls and have them act as one step.
 */
#include "backend/objects/device_key_registry.h"

#include "backend/lists.h"

namespace vrek::daxel {

Status DeviceKeyRegistry::addBackend(const DeviceRegistry& devices, uint32_t deviceHandle, uint32_t backendHandle) {
  const auto device = devices.get(deviceHandle);
  if (!device) {
    return API_FAIL(VREK_DEVICE_ERROR_INVALID_HANDLE, "Device %u not found in registry - cannot add backend\n",
                    deviceHandle);
  }
  const auto held = lock();
  for (const DaxelDeviceKey& key : device->getDeviceKeys()) backendsByKey_[key].insert(backendHandle);
  return VREK_SUCCESS;
}

void DeviceKeyRegistry::removeBackend(uint32_t backendHandle) {
  const auto held = lock();
  // Leaves empty sets behind, which hasNoBackend treats like a missing key.
  for (auto& [key, backends] : backendsByKey_) backends.erase(backendHandle);
}

bool DeviceKeyRegistry::hasNoBackend(DaxelDeviceKey key) const {
  const auto held = lock();
  const auto found = backendsByKey_.find(key);
  return found == backendsByKey_.end() || found->second.empty();
}

void DeviceKeyRegistry::registerDeviceHandle(uint32_t deviceHandle, DaxelDeviceKey key) {
  const auto held = lock();
  appendIfAbsent(deviceHandlesByKey[key], deviceHandle);
}

void DeviceKeyRegistry::unregisterDeviceHandle(uint32_t deviceHandle) {
  const auto held = lock();
  for (auto& [key, handles] : deviceHandlesByKey) std::erase(handles, deviceHandle);
  // The order matters: handles go first, then keys left without any, and then groups whose key is
  // gone. If device 5 was the only one on a group's key, its removal empties the list, drops the
  // key and so drops the group.
  std::erase_if(deviceHandlesByKey, [](const auto& entry) { return entry.second.empty(); });
  std::erase_if(multicoreGroups, [this](const auto& group) { return !deviceHandlesByKey.contains(group.second); });
  asyncDevices.erase(deviceHandle);
}

DeviceKeyRegistry::KeysOfDevice DeviceKeyRegistry::findKeysOfDeviceHandle(uint32_t deviceHandle) const {
  const auto held = lock();
  KeysOfDevice keys;
  for (const auto& [key, handles] : deviceHandlesByKey) {
    if (std::ranges::count(handles, deviceHandle) == 0) continue;
    if (key.isMulticore()) {
      // Holds one key only; if several multicore keys list the device, the last in map order
      // stays.
      keys.multicore = key;
    } else {
      keys.singleCore.push_back(key);
    }
  }
  return keys;
}

uint32_t DeviceKeyRegistry::findDeviceHandle(DaxelDeviceKey key) const {
  const auto held = lock();
  const auto found = deviceHandlesByKey.find(key);
  return found == deviceHandlesByKey.end() || found->second.empty() ? 0 : found->second.front();
}

std::vector<DaxelDeviceKey> DeviceKeyRegistry::getMulticoreMembers(DaxelDeviceKey key) const {
  const auto held = lock();
  // The map is keyed by the list of cores, so finding a group by its made-up key takes a scan.
  for (const auto& [members, groupKey] : multicoreGroups) {
    if (groupKey == key) return members;
  }
  return {};
}

std::set<DaxelDeviceKey> DeviceKeyRegistry::getAllDeviceKeys() const {
  const auto held = lock();
  std::set<DaxelDeviceKey> keys;
  for (const auto& [key, handles] : deviceHandlesByKey) keys.insert(key);
  // Adds the cores of each group too, which need not have a device entry of their own.
  for (const auto& [cores, groupKey] : multicoreGroups) keys.insert(cores.begin(), cores.end());
  return keys;
}

}  // namespace vrek::daxel
