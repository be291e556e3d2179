/*
 * Derives a device's core type from its platform info and maintains its lists of keys and
 * contexts, each under its own lock.
 */
#include "backend/objects/device.h"

#include "backend/lists.h"
#include "platform/api_log.h"

namespace vrek::daxel {

uint32_t DaxelDevice::getCoreType() const {
  if (!platformInfo) return VREK_DAXEL_CORE_TYPE_NSP;
  const auto hardware = arrayOf(platformInfo->hwDevices, platformInfo->numHwDevices);
  // Both arrays must have an element before the first core is read; otherwise the default type is
  // the answer.
  if (hardware.empty() || arrayOf(hardware[0].cores, hardware[0].numCores).empty()) return VREK_DAXEL_CORE_TYPE_NSP;

  const uint32_t coreType = hardware[0].cores[0].coreType;
  if (coreType <= VREK_DAXEL_CORE_TYPE_MAX) return coreType;
  API_WARNING("Unknown core type %u of daxelDevice; returning default core type 0(VREK_DAXEL_CORE_TYPE_NSP)\n",
              coreType);
  return VREK_DAXEL_CORE_TYPE_NSP;
}

void DaxelDevice::addDeviceKey(DaxelDeviceKey key) { appendIfAbsent(*deviceKeys_.lock(), key); }

void DaxelDevice::appendDeviceKeysTo(std::vector<DaxelDeviceKey>& keys) const {
  // Iterates over a copy, so the device's lock is not held while the caller's list grows.
  for (const DaxelDeviceKey& key : getDeviceKeys()) appendIfAbsent(keys, key);
}

void DaxelDevice::registerContext(uint32_t contextHandle) {
  ssrDead = false;
  contextHandles_.lock()->push_back(contextHandle);
}

void DaxelDevice::deregisterContext(uint32_t contextHandle) {
  // A second deregistration is tolerated and only logged.
  if (!eraseFirst(*contextHandles_.lock(), contextHandle)) {
    API_WARNING("Context %u is already deregistered from this device\n", contextHandle);
  }
}

}  // namespace vrek::daxel
