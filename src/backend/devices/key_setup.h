// Puts a new device on its keys: one for each core, or one that is made up for the whole group of cores. A key that no
// other device uses yet is set up first.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

inline const VrekDaxelDevice_InfoExtension_t* extensionOf(const VrekDevice_HardwareDeviceInfo_t& hardware) {
  return static_cast<const VrekDaxelDevice_InfoExtension_t*>(hardware.deviceInfoExtension);
}

// The hardware has been validated, and the caller holds the device lock. A failure may leave the device on some keys.
Status setUpDeviceKeys(Bundle& bundle, const VrekDevice_HardwareDeviceInfo_t& hardware, DaxelDevice& device);

}  // namespace vrek::daxel
