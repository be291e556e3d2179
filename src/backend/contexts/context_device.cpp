#include "backend/contexts/context_device.h"

#include <algorithm>

namespace vrek::daxel {

std::shared_ptr<DaxelDevice> requireContextDevice(const Bundle& bundle, const DaxelContext& context) {
  auto device = findContextDevice(bundle, context);
  if (!device) API_ERROR("Failed to find device of context with context id: %u\n", context.handle);
  return device;
}

std::span<const VrekDevice_HardwareDeviceInfo_t> hardwareOf(const DaxelDevice& device) {
  const VrekDevice_PlatformInfo_t* info = device.platformInfo;
  if (!info || info->version != VREK_DEVICE_PLATFORM_INFO_VERSION_1) return {};
  return arrayOf(info->hwDevices, info->numHwDevices);
}

bool deviceHasMulticoreHardware(const DaxelDevice& device) {
  return std::ranges::any_of(hardwareOf(device), [](const VrekDevice_HardwareDeviceInfo_t& hardware) {
    return hardware.version == VREK_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1 && hardware.numCores > 1;
  });
}

uint32_t getDeviceKeyCoreCount(const DeviceKeyRegistry& registry, DaxelDeviceKey key) {
  return key.isMulticore() ? static_cast<uint32_t>(registry.getMulticoreMembers(key).size()) : 1;
}

std::vector<DaxelDeviceKey> collectMulticoreDevices(const DeviceKeyRegistry& registry,
                                                    std::span<const DaxelDeviceKey> keys) {
  std::set<DaxelDeviceKey> cores;
  for (const DaxelDeviceKey key : keys) {
    if (!key.isMulticore()) {
      cores.insert(key);
      continue;
    }
    const std::vector<DaxelDeviceKey> members = registry.getMulticoreMembers(key);
    API_VERBOSE("Multicore Device[%u:%u:%u] found with %zu devConfig(s)\n", key.deviceId, key.coreId, key.pdId,
                members.size());
    cores.insert(members.begin(), members.end());
  }
  return {cores.begin(), cores.end()};
}

}  // namespace vrek::daxel
