// Reads a new device's configuration: which hardware it asks for, and whether the platform has that.
#pragma once

#include "backend/devices/custom_config.h"

namespace vrek::daxel {

// Gives the device its keys and its copy of the platform info. The caller holds the device lock. After a failure the
// device is on no key.
Status parsePlatformConfig(Bundle& bundle, uint32_t logHandle, DeviceConfigs configs, DaxelDevice& device);

}  // namespace vrek::daxel
