// Which process domains are in use, by which devices and by which backends.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "backend/objects/registries.h"

namespace vrek::daxel {

class DeviceKeyRegistry {
 public:
  struct KeysOfDevice {
    std::vector<DaxelDeviceKey> singleCore;
    std::optional<DaxelDeviceKey> multicore;
  };

  // The device lock. Creating, configuring and freeing a device run under it, and so does any use of the members below.
  // The operations take it themselves; a thread that holds it may take it again.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

  // Enters the backend on every key of the device.
  Status addBackend(const DeviceRegistry& devices, uint32_t deviceHandle, uint32_t backendHandle);
  void removeBackend(uint32_t backendHandle);
  bool hasNoBackend(DaxelDeviceKey key) const;

  void registerDeviceHandle(uint32_t deviceHandle, DaxelDeviceKey key);
  // Also forgets the keys, and the groups of cores, that this leaves without a device.
  void unregisterDeviceHandle(uint32_t deviceHandle);
  KeysOfDevice findKeysOfDeviceHandle(uint32_t deviceHandle) const;
  // The first device on the key, or 0.
  uint32_t findDeviceHandle(DaxelDeviceKey key) const;
  std::set<DaxelDeviceKey> getAllDeviceKeys() const;
  // The cores that a multicore key stands for; none if it is unknown.
  std::vector<DaxelDeviceKey> getMulticoreMembers(DaxelDeviceKey key) const;

  std::map<DaxelDeviceKey, std::vector<uint32_t>> deviceHandlesByKey;
  // The key that was made up for each list of cores.
  std::map<std::vector<DaxelDeviceKey>, DaxelDeviceKey> multicoreGroups;
  uint32_t lastGroupNumber = 0;
  std::set<uint32_t> asyncDevices;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<DaxelDeviceKey, std::set<uint32_t>> backendsByKey_;
};

}  // namespace vrek::daxel
