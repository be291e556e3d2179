#include "backend/power/power_configs.h"

#include <algorithm>

#include "platform/api_log.h"
#include "soc/platform_settings.h"
#include "soc/soc_info_provider.h"
#include "soc/soc_models.h"

namespace vrek::daxel {
namespace {

// The first SoCs of the oldest architecture, whose clients may vote without an id of their own.
constexpr int32_t kModelsWithDefaultId[] = {30, 34, 44, 45, 46, 47};

bool isDefaultIdAllowed() {
  const int32_t model = getSocModel();
  if (model != soc::kDynamicSocModel) return std::ranges::count(kModelsWithDefaultId, model) != 0;
  const auto& dsps = soc::SocInfoProvider::getInstance().getSocInfo(model).getDspInfos();
  return !dsps.empty() && dsps[0].SupportsNullContext;
}

Status knownIf(bool known) { return known ? VREK_SUCCESS : VREK_DAXEL_PERF_ERROR_INVALID_INPUT; }

}  // namespace

Status PowerConfigIdRegistry::createPowerConfigId(uint32_t* id) {
  if (!id) return API_FAIL(VREK_DAXEL_PERF_ERROR_INVALID_HANDLE, "Invalid input for powerconfig ID\n");
  const auto ids = ids_.lock();
  do {
    *id = ids->next++;
  } while (*id == kDefaultPowerConfigId || !ids->inUse.insert(*id).second);
  return VREK_SUCCESS;
}

Status PowerConfigIdRegistry::destroyPowerConfigId(uint32_t id) {
  return knownIf(id == kDefaultPowerConfigId ? isDefaultIdAllowed() : ids_.lock()->inUse.erase(id) != 0);
}

Status PowerConfigIdRegistry::checkPowerConfigId(uint32_t id) const {
  return knownIf(id == kDefaultPowerConfigId ? isDefaultIdAllowed() : ids_.lock()->inUse.contains(id));
}

Status PerfInfraState::setDaxelPowerDeviceInstance(uint32_t id, DaxelDeviceKey key, uint32_t coreType) {
  return knownIf(registrations.try_emplace(id, PowerConfigRegistration{key, coreType}).second);
}

PowerConfigRegistration* PerfInfraState::getPowerDeviceInstance(uint32_t id) {
  const auto found = registrations.find(id);
  if (found == registrations.end()) {
    return API_FAIL(nullptr, "No Device and Core not registered for power config id %u\n", id);
  }
  const DaxelDeviceKey key = found->second.key;
  API_VERBOSE("Get DAXEL power device instance for device id %u core id %u processDomain id %u coreType %u\n",
              key.deviceId, key.coreId, key.pdId, found->second.coreType);
  return &found->second;
}

}  // namespace vrek::daxel
