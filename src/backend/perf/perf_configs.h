// Sends a client's power and memory configurations to the platform. A failure there goes through `handleSSR`.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// The RPC options take effect one by one; the votes are sent together, once all are accepted.
Status perfInfraSetPowerConfig(Bundle& bundle, uint32_t id, const VrekDaxelPerf_PowerConfig_t* const* configs);
Status perfInfraSetMemoryConfig(Bundle& bundle, uint32_t deviceId, uint32_t coreId,
                                const VrekDaxelPerf_MemoryConfig_t* const* configs);

}  // namespace vrek::daxel
