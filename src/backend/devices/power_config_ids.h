// A client votes for power under an id, which it creates for one core. Destroying the id withdraws the votes, and the
// last device to leave the core destroys the ids that are left.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

Status checkPerfSupported(const Bundle& bundle);

// Refuses a core that the platform lacks, as every setting for a core does.
Status checkCoreExists(const Bundle& bundle, DaxelDeviceKey key);

Status perfInfraCreatePowerConfigId(Bundle& bundle, uint32_t deviceId, uint32_t coreId, uint32_t* id);
// Refuses an id that is not issued, one destroyed already included.
Status perfInfraDestroyPowerConfigId(Bundle& bundle, uint32_t id);

// The log of the first device on the key, if there is a device.
std::optional<uint32_t> findLogOfKey(const Bundle& bundle, DaxelDeviceKey key);

// ---- For the teardown of a device ----

// Tries all ids of the key, and answers the first failure.
Status destroyPowerConfig(Bundle& bundle, DaxelDeviceKey key);
void removeDefaultPowerDeviceInstance(Bundle& bundle, const DaxelDevice& device);

}  // namespace vrek::daxel
