// The device that a context is placed on, and the cores behind it.
#pragma once

#include <span>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// On this SoC a graph runs on all the cores of its device, whatever it was prepared for, with one spill-fill buffer.
inline constexpr int32_t kPooledCoresSocModel = 108;

// Null when the device has been freed.
inline std::shared_ptr<DaxelDevice> findContextDevice(const Bundle& bundle, const DaxelContext& context) {
  return bundle.devices.get(context.deviceHandle);
}
// The same, with an error line in place of a device.
std::shared_ptr<DaxelDevice> requireContextDevice(const Bundle& bundle, const DaxelContext& context);

// Where the context's graphs go. Throws std::out_of_range for a context that is on no hardware.
inline DaxelDeviceKey firstDeviceKey(const DaxelContext& context) { return context.deviceKeys.lock()->at(0); }
inline DaxelDeviceKey firstOrNoKey(std::span<const DaxelDeviceKey> keys) {
  return keys.empty() ? kNoDeviceKey : keys.front();
}

std::span<const VrekDevice_HardwareDeviceInfo_t> hardwareOf(const DaxelDevice& device);
bool deviceHasMulticoreHardware(const DaxelDevice& device);

uint32_t getDeviceKeyCoreCount(const DeviceKeyRegistry& registry, DaxelDeviceKey key);
// The single cores that the keys stand for: each once, in order.
std::vector<DaxelDeviceKey> collectMulticoreDevices(const DeviceKeyRegistry& registry,
                                                    std::span<const DaxelDeviceKey> keys);

}  // namespace vrek::daxel
