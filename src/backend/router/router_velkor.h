// The router of the Velkor DSP, on which graphs come prepared, in context binaries, and execute synchronously. A test
// opens a road that it closes by deriving from it.
#pragma once

#include "backend/router/router.h"

namespace vrek::daxel {

class RouterVelkor : public Router {
 public:
  bool supports(Capability capability) const override;
  Status runHook(Hook hook, const HookTarget& target = {}) override;
  Status applyDeviceConfig(DaxelDevice& device, const VrekDaxelDevice_CustomConfig_t& config, bool creating) override;
  Status setSharedWeightsBuffers(DaxelContext& context, DaxelDeviceKey key) override;
};

}  // namespace vrek::daxel
