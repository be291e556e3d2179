// The backend's record of a device: the hardware that it stands for and the contexts that are placed on it.
//
// The plain members are written while the device is created, under the device lock of DeviceKeyRegistry.
#pragma once

#include <vrek/daxel_config.h>
#include <vrek/platform_info.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "backend/guarded.h"
#include "backend/settings/settings.h"
#include "formats/api/record_storage.h"
#include "formats/device_key.h"

namespace vrek::daxel {

struct SignedPdConfig {
  uint32_t deviceId = 0;
  bool isSigned = false;
};

inline namespace object {

class DaxelDevice {
 public:
  // That of the first core of the first hardware device.
  uint32_t getCoreType() const;

  void addDeviceKey(DaxelDeviceKey key);
  // Appends those that the list lacks.
  void appendDeviceKeysTo(std::vector<DaxelDeviceKey>& keys) const;
  std::vector<DaxelDeviceKey> getDeviceKeys() const { return deviceKeys_.copy(); }

  // A new context also proves that the device is alive again.
  void registerContext(uint32_t contextHandle);
  void deregisterContext(uint32_t contextHandle);
  std::vector<uint32_t> getContextHandles() const { return contextHandles_.copy(); }

  static constexpr const char* kHandleKind = "device";
  uint32_t handle = 0;
  std::atomic<uint32_t> logHandle = 0;
  // One of its process domains died in a subsystem restart.
  std::atomic<bool> ssrDead = false;
  SettingsStore<DeviceDaxelSettings> settings;

  const VrekDevice_PlatformInfo_t* platformInfo = nullptr;
  RecordStorage platformInfoStorage;
  Guarded<std::optional<SignedPdConfig>> signedPd;

  // A platform that divides the device's cores among graphs as they run gives it this state.
  struct DynamicPartitioning {
    bool enabled = false;
  };
  std::optional<DynamicPartitioning> dynamicPartitioning;
  uint32_t numCores = 0;  // of the platform info that it was created with; kept only with dynamic partitioning
  bool usesExtension = false;
  std::string extensionName;
  std::vector<uint64_t> extensionSkelHandles;

 private:
  Guarded<std::vector<uint32_t>> contextHandles_;
  Guarded<std::vector<DaxelDeviceKey>> deviceKeys_;
};

}  // namespace object
}  // namespace vrek::daxel
