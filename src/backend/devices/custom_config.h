// The backend's own options of a device, and the extension: a second skel that such an option can ask for.
#pragma once

#include <vrek/device.h>

#include <span>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

using DeviceConfigs = std::span<const VrekDevice_Config_t* const>;

// Takes the payload for a custom one, whatever the configuration's option says.
Status applyCustomConfig(Bundle& bundle, DaxelDevice& device, const VrekDevice_Config_t& config, bool creating);

bool involvesExtension(const DaxelDevice& device);
// Lets the platform load or drop the extension of a device that involves one, and tells the client its name.
Status deviceCheckDaxelExtensionUsecase(Bundle& bundle, DaxelDevice& device, DeviceConfigs configs);

}  // namespace vrek::daxel
