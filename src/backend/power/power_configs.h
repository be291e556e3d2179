// The power configuration ids that clients hold, and what is remembered about each.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "backend/guarded.h"
#include "backend/power/power_settings.h"
#include "formats/device_key.h"

namespace vrek::daxel {

// An id is not issued again until the counter wraps. The default id needs no creating, but only some SoCs allow it.
class PowerConfigIdRegistry {
 public:
  Status createPowerConfigId(uint32_t* id);
  Status destroyPowerConfigId(uint32_t id);
  Status checkPowerConfigId(uint32_t id) const;
  size_t inUse() const { return ids_.lock()->inUse.size(); }

 private:
  struct Ids {
    uint32_t next = 1;
    std::set<uint32_t> inUse;
  };

  Guarded<Ids> ids_;
};

// The latest that was accepted for each option.
using AcceptedVotes = std::map<VrekDaxelPerf_PowerOption_t, VrekDaxelPerf_PowerConfig_t>;

struct PowerConfigRegistration {
  DaxelDeviceKey key;
  uint32_t coreType = 0;
  uint32_t logHandle = 0;
  AcceptedVotes accepted;
};

struct PerfInfraState {
  // Refuses an id that is registered already.
  Status setDaxelPowerDeviceInstance(uint32_t id, DaxelDeviceKey key, uint32_t coreType);
  // Null, after an error line, for an id that is not.
  PowerConfigRegistration* getPowerDeviceInstance(uint32_t id);

  std::map<uint32_t, PowerConfigRegistration> registrations;
  std::optional<uint32_t> rpcControlLatency;
  std::optional<uint32_t> rpcPollingTime;
  std::optional<uint32_t> memoryGrowSize;
};

}  // namespace vrek::daxel
