#include "backend/devices/key_setup.h"

#include "backend/devices/ssr.h"
#include "backend/router/config_options.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

using Hardware = VrekDevice_HardwareDeviceInfo_t;
using Keys = std::vector<DaxelDeviceKey>;

constexpr uint32_t kLastDeviceType = VREK_DAXEL_DEVICE_TYPE_OFF_CHIP;
// The core id of a group is this mark and a number of one byte.
constexpr uint32_t kGroupMark = 1 << 24 | DaxelDeviceKey::kMulticoreBit;
constexpr uint32_t kLastGroupNumber = 0xFF;

uint32_t deviceTypeOf(const Hardware& hardware) {
  return extensionOf(hardware) ? extensionOf(hardware)->deviceType : uint32_t{VREK_DAXEL_DEVICE_TYPE_ON_CHIP};
}

Keys coreKeysOf(const Hardware& hardware) {
  Keys keys;
  for (const auto& core : arrayOf(hardware.cores, hardware.numCores)) keys.push_back({hardware.deviceId, core.coreId});
  return keys;
}

Status setSkelLogLevel(Bundle& bundle, DaxelDeviceKey key) {
  const auto level = static_cast<int32_t>(getCurrentLogLevel());
  const Status failure = bundle.router->setLogLevel(level, bundle.graphEnvs.getDefaultRemoteHandle());
  if (failure == VREK_SUCCESS) return VREK_SUCCESS;
  const Status status = handleSSR(bundle, failure, key);
  return API_FAIL(status, "Error setting skel log level, err %" PRIu64 "\n", status);
}

// ---- A key for each core ----

Status shareKey(Router& router, DaxelDevice& device, DaxelDeviceKey key) {
  const HookTarget target = {.device = &device, .key = key};
  if (router.runHook(Hook::CheckAsyncExecutionSetup) == VREK_SUCCESS) {
    if (const Status status = router.runHook(Hook::AddAsyncDeviceKey, target)) {
      return API_FAIL(status, "Failed to add device key to async context map, err %" PRIu64 "\n", status);
    }
  }
  const Status status = router.runHook(Hook::UpdateSingleCoreFlag, target);
  if (status) API_ERROR("Failed to update transport SC flags, err %" PRIu64 "\n", status);
  return status;
}

Status setUpSingleCores(Bundle& bundle, const Hardware& hardware, DaxelDevice& device) {
  if (const uint32_t type = deviceTypeOf(hardware); type > kLastDeviceType) {
    API_ERROR("Invalid or uninitialized dev type %u, using default VREK_DAXEL_DEVICE_TYPE_ON_CHIP\n", type);
  }
  Status result = VREK_SUCCESS;
  for (const DaxelDeviceKey& key : coreKeysOf(hardware)) {
    if (bundle.deviceKeys.deviceHandlesByKey.contains(key)) {
      if (const Status status = shareKey(*bundle.router, device, key)) return status;
    } else {
      registerDefaultPowerConfig(*bundle.perfInfra.lock(), device, key);
      keepFirst(result, setSkelLogLevel(bundle, key));
    }
    bundle.deviceKeys.registerDeviceHandle(device.handle, key);
    device.addDeviceKey(key);
  }
  return result;
}

// ---- One key for a group of cores ----

Status checkGroup(const Keys& cores, uint32_t availableCores) {
  if (cores.size() > availableCores) {
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT,
                    "Failed to create multicore device because number of cores passed in: %zu is more than the "
                    "available cores: %u on device\n",
                    cores.size(), availableCores);
  }
  if (std::set(cores.begin(), cores.end()).size() == cores.size()) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT,
                  "Failed to create multicore device due to coreId duplication found\n");
}

// The numbers lie above those of the real cores, and start again once no group is left.
std::optional<uint32_t> makeGroupCoreId(DeviceKeyRegistry& registry, uint32_t availableCores) {
  uint32_t& number = registry.lastGroupNumber;
  number = (registry.multicoreGroups.empty() ? availableCores : number) + 1;
  API_VERBOSE("Generating new multicore coreId: 0x%x\n", number);
  if (number <= kLastGroupNumber) return kGroupMark | number;
  return API_FAIL(std::nullopt, "The newly generated multicore device key's core ID is out of range: 0x%x\n\n", number);
}

Status foundGroup(Bundle& bundle, const Hardware& hardware, uint32_t availableCores, DaxelDevice& device) {
  const std::optional<uint32_t> coreId = makeGroupCoreId(bundle.deviceKeys, availableCores);
  if (!coreId) {
    return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG, "Invalid multicore device key's core ID was generated\n\n");
  }
  const DaxelDeviceKey key = {hardware.deviceId, *coreId};
  const uint32_t type = deviceTypeOf(hardware);
  const HookTarget target = {.device = &device, .key = key, .value = type <= kLastDeviceType ? type : 0};
  if (const Status status = bundle.router->runHook(Hook::SetupMulticoreTransport, target)) {
    API_ERROR("Transport layer setup failed: %" PRIu64 "\n", status);
    return status == kUndefinedStatus ? VREK_DEVICE_ERROR_HARDWARE_UNAVAILABLE : handleSSR(bundle, status, key);
  }
  if (const Status status = setSkelLogLevel(bundle, key)) return status;
  bundle.deviceKeys.multicoreGroups[coreKeysOf(hardware)] = key;
  return VREK_SUCCESS;
}

// The device counts as a user of each of the cores, but its own key is only the group's.
Status createMulticoreDevice(Bundle& bundle, const Hardware& hardware, DaxelDevice& device) {
  // Validation has found several cores on the requested device, so the search cannot fail.
  const VrekDevice_PlatformInfo_t& discovered = *bundle.router->getPlatformInfo();
  const auto hasSeveralCores = [](const Hardware& candidate) { return candidate.numCores > 1; };
  const auto offered = arrayOf(discovered.hwDevices, discovered.numHwDevices);
  const uint32_t availableCores = std::ranges::find_if(offered, hasSeveralCores)->numCores;

  const Keys cores = coreKeysOf(hardware);
  if (const Status status = checkGroup(cores, availableCores)) {
    return API_FAIL(status, "Multicore Transport setup failed with error: %" PRIu64 "\n", status);
  }
  DeviceKeyRegistry& registry = bundle.deviceKeys;
  if (!registry.multicoreGroups.contains(cores)) {
    if (const Status status = foundGroup(bundle, hardware, availableCores, device)) return status;
  }
  const DaxelDeviceKey groupKey = registry.multicoreGroups.at(cores);
  registry.registerDeviceHandle(device.handle, groupKey);
  for (const DaxelDeviceKey& key : cores) registry.registerDeviceHandle(device.handle, key);
  device.addDeviceKey(groupKey);
  return VREK_SUCCESS;
}

}  // namespace

Status setUpDeviceKeys(Bundle& bundle, const Hardware& hardware, DaxelDevice& device) {
  Router& router = *bundle.router;
  if (hardware.numCores == 1 || router.supports(Capability::MulticoreDisabled)) {
    return setUpSingleCores(bundle, hardware, device);
  }
  if (router.runHook(Hook::CheckMulticoreSupport)) {
    constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;
    return API_FAIL(kNotSupported, "Multicore not supported, failed with error: %" PRIu64 "\n", kNotSupported);
  }
  return createMulticoreDevice(bundle, hardware, device);
}

}  // namespace vrek::daxel
