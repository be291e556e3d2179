#include "backend/devices/power_config_ids.h"

#include "backend/devices/ssr.h"
#include "backend/router/config_options.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

Status findCoreType(const VrekDevice_PlatformInfo_t* info, DaxelDeviceKey key, uint32_t& coreType) {
  constexpr Status kUnusable = VREK_DAXEL_PERF_ERROR_FAILED;
  if (!info) return API_FAIL(kUnusable, "Failed to get platform info\n");
  const auto devices = arrayOf(info->hwDevices, info->numHwDevices);
  if (devices.empty()) return API_FAIL(kUnusable, "Invalid hardware device info in platform info\n");

  for (const VrekDevice_HardwareDeviceInfo_t& hardware : devices) {
    if (hardware.deviceId != key.deviceId) continue;
    const auto cores = arrayOf(hardware.cores, hardware.numCores);
    if (cores.empty()) return API_FAIL(kUnusable, "Invalid core info in hardware device %u\n", key.deviceId);
    const auto core = std::ranges::find(cores, key.coreId, &VrekDevice_CoreInfo_t::coreId);
    if (core == cores.end()) continue;
    coreType = core->coreType;
    API_VERBOSE("Device with device id %u core id %u found with core type %u\n", key.deviceId, key.coreId, coreType);
    return VREK_SUCCESS;
  }
  return API_FAIL(VREK_DAXEL_PERF_ERROR_INVALID_INPUT,
                  "The core type for device id %u core id %u not found in platform info\n", key.deviceId, key.coreId);
}

// What a destroy does with an id that is not issued: a client is told, while a device's teardown passes over it.
enum class UnknownId { Refuse, PassOver };

// `key` receives the core that the id was for.
Status destroyId(Bundle& bundle, uint32_t id, DaxelDeviceKey& key, UnknownId unknown) {
  const auto state = bundle.perfInfra.lock();
  if (bundle.powerConfigIds.destroyPowerConfigId(id)) {
    if (unknown == UnknownId::Refuse) {
      return API_FAIL(VREK_DAXEL_PERF_ERROR_INVALID_INPUT,
                      "Power config id [%u] is either invalid or already destroyed\n", id);
    }
    API_WARNING("Power config id [%u] is either invalid or already destroyed\n", id);
    return VREK_SUCCESS;
  }
  const PowerConfigRegistration* registration = state->getPowerDeviceInstance(id);
  if (!registration) return API_FAIL(VREK_DAXEL_PERF_ERROR_INVALID_INPUT, "Failed to find power config id %u\n", id);
  key = registration->key;
  // Nobody creates the default id, so it stays usable.
  if (id != kDefaultPowerConfigId) state->registrations.erase(id);

  if (const Status status = bundle.router->destroyPowerConfigId(key, id)) {
    return API_FAIL(status, "Failed to destroy perf power config id %u\n", id);
  }
  API_VERBOSE("Destroyed power config id %u for device id %u core id %u processDomain id %u\n", id, key.deviceId,
              key.coreId, key.pdId);
  return VREK_SUCCESS;
}

std::vector<uint32_t> perfInfraGetPowerConfigIds(const Bundle& bundle, DaxelDeviceKey key) {
  std::vector<uint32_t> ids;
  const auto state = bundle.perfInfra.lock();
  for (const auto& [id, registration] : state->registrations) {
    if (registration.key != key) continue;
    API_VERBOSE("Power config Id %u is associated with deviceId %u, coreId %u, pdId %u\n", id, key.deviceId, key.coreId,
                key.pdId);
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

Status checkPerfSupported(const Bundle& bundle) {
  if (bundle.router->supports(Capability::PerfInfrastructure)) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "VrekPerf API is not supported\n");
}

std::optional<uint32_t> findLogOfKey(const Bundle& bundle, DaxelDeviceKey key) {
  const auto deviceLock = bundle.deviceKeys.lock();
  const auto device = bundle.devices.get(bundle.deviceKeys.findDeviceHandle(key));
  return device ? std::optional(device->logHandle.load()) : std::nullopt;
}

Status checkCoreExists(const Bundle& bundle, DaxelDeviceKey key) {
  uint32_t coreType = 0;
  return findCoreType(bundle.router->getPlatformInfo(), key, coreType);
}

Status perfInfraCreatePowerConfigId(Bundle& bundle, uint32_t deviceId, uint32_t coreId, uint32_t* id) {
  if (const Status status = checkPerfSupported(bundle)) return status;
  // The core is found first, so that a refusal reserves no id and writes none.
  PowerConfigRegistration registration = {.key = {deviceId, coreId}};
  if (const Status status = findCoreType(bundle.router->getPlatformInfo(), registration.key, registration.coreType)) {
    return API_FAIL(status, "Failed to find core type for device id %u core id %u\n", deviceId, coreId);
  }
  const std::optional<uint32_t> log = findLogOfKey(bundle, registration.key);
  registration.logHandle = log.value_or(0);

  // Issued and registered under the one hold that a destroy takes, so that a destroy finds both or neither.
  const uint32_t pdId = registration.key.pdId;
  uint32_t issued = 0;
  {
    const auto state = bundle.perfInfra.lock();
    if (bundle.powerConfigIds.createPowerConfigId(id)) {
      return API_FAIL(VREK_DAXEL_PERF_ERROR_FAILED, "Failed to Create powerconfig ID\n");
    }
    issued = *id;
    state->registrations.insert_or_assign(issued, std::move(registration));
  }
  API_VERBOSE("Created power config id %u for device id %u core id %u processDomain id %u\n", issued, deviceId, coreId,
              pdId);
  if (!log) {
    API_WARNING(
        "Device associated with power config ID %u not found in registry, relevant logs may be sent to the default "
        "channel\n",
        issued);
  }
  return VREK_SUCCESS;
}

Status perfInfraDestroyPowerConfigId(Bundle& bundle, uint32_t id) {
  if (const Status status = checkPerfSupported(bundle)) return status;
  DaxelDeviceKey key = kNoDeviceKey;
  const Status status = destroyId(bundle, id, key, UnknownId::Refuse);
  return status ? handleSSR(bundle, status, key) : VREK_SUCCESS;
}

Status destroyPowerConfig(Bundle& bundle, DaxelDeviceKey key) {
  Status firstFailure = VREK_SUCCESS;
  for (const uint32_t id : perfInfraGetPowerConfigIds(bundle, key)) {
    API_VERBOSE("Destroy power config Id %u for deviceId %u, coreId 0x%x, pdId %u\n", id, key.deviceId, key.coreId,
                key.pdId);
    const Status status = destroyId(bundle, id, key, UnknownId::PassOver);
    if (status) API_ERROR("Failed to destroy power config id %u error %" PRIu64 "\n", id, status);
    keepFirst(firstFailure, status);
  }
  return firstFailure;
}

void removeDefaultPowerDeviceInstance(Bundle& bundle, const DaxelDevice& device) {
  if (needsDefaultPowerConfig(device)) bundle.perfInfra.lock()->registrations.erase(kDefaultPowerConfigId);
}

}  // namespace vrek::daxel
