#include "backend/devices/platform_config.h"

#include "backend/devices/device_teardown.h"
#include "backend/devices/devices.h"
#include "backend/devices/key_setup.h"
#include "backend/router/config_options.h"
#include "backend/router/router.h"
#include "soc/platform_settings.h"
#include "soc/soc_models.h"

namespace vrek::daxel {
namespace {

using Hardware = VrekDevice_HardwareDeviceInfo_t;

constexpr Status kInvalidConfig = VREK_DEVICE_ERROR_INVALID_CONFIG;
constexpr int32_t kSocModelsWithOneDefaultCore[] = {52, 72, soc::kHostSocModel};

Status validateCores(const Hardware& offered, const Hardware& wanted) {
  const auto cores = arrayOf(wanted.cores, wanted.numCores);
  if (cores.empty() || cores.size() > offered.numCores) {
    return API_FAIL(kInvalidConfig, "Invalid number of cores[%u], supported numcores[%u]\n", wanted.numCores,
                    offered.numCores);
  }
  for (const VrekDevice_CoreInfo_t& core : cores) {
    if (core.coreId >= offered.numCores) {
      return API_FAIL(kInvalidConfig, "Invalid custom coreID[%u], platform supports maximum [%u] cores\n", core.coreId,
                      offered.numCores);
    }
    if (const uint32_t coreType = offered.cores[core.coreId].coreType; core.coreType != coreType) {
      return API_FAIL(kInvalidConfig,
                      "Invalid core type[%u] passed for device id[%u] coreID[%u]; correct core type[%u]\n",
                      core.coreType, wanted.deviceId, core.coreId, coreType);
    }
  }
  return VREK_SUCCESS;
}

// Only the client's first hardware device counts, here and in all that follows.
Status validateCustomPlatformConfig(const VrekDevice_PlatformInfo_t* discovered,
                                    const VrekDevice_PlatformInfo_t& client) {
  if (!discovered) return API_FAIL(kInvalidConfig, "Invalid platformInfo passed to validateCustomPlatformConfig\n");
  if (arrayOf(client.hwDevices, client.numHwDevices).empty()) {
    return API_FAIL(kInvalidConfig, "Invalid number of hw devices configured by client\n");
  }
  const Hardware& wanted = client.hwDevices[0];
  if (wanted.deviceId >= discovered->numHwDevices) {
    return API_FAIL(kInvalidConfig, "Invalid deviceId[%u], max deviceID supported by the platform is [%u]\n",
                    wanted.deviceId, discovered->numHwDevices);
  }
  return validateCores(discovered->hwDevices[wanted.deviceId], wanted);
}

void savePlatformInfo(const VrekDevice_PlatformInfo_t& info, DaxelDevice& device) {
  RecordStorage& storage = device.platformInfoStorage;
  Hardware hardware = info.hwDevices[0];
  auto* extension = storage.allocate<VrekDaxelDevice_InfoExtension_t>(1);
  if (const auto* given = extensionOf(hardware)) *extension = *given;
  hardware.deviceInfoExtension = extension;
  hardware.cores = storage.copy(arrayOf(hardware.cores, hardware.numCores));

  const VrekDevice_PlatformInfo_t saved = {info.version, 1, storage.copy(arrayOf(&hardware, 1))};
  device.platformInfo = storage.copy(arrayOf(&saved, 1));
}

uint32_t coresOfFirstHardware(const VrekDevice_PlatformInfo_t& info) {
  const auto hardware = arrayOf(info.hwDevices, info.numHwDevices);
  return hardware.empty() ? 0 : hardware[0].numCores;
}

bool isPartitioned(const DaxelDevice& device) {
  return device.dynamicPartitioning && device.dynamicPartitioning->enabled;
}

// A partitioned device keeps the platform info that it was created with, not those of the parts of it.
bool keepsAnotherPlatformInfo(const DaxelDevice& device, const VrekDevice_PlatformInfo_t& info) {
  return isPartitioned(device) && coresOfFirstHardware(info) != device.numCores;
}

Status parsePlatformInfo(Bundle& bundle, const VrekDevice_PlatformInfo_t& info, DaxelDevice& device) {
  if (const Status status = validateSignedPdConfig(info, device)) {
    return API_FAIL(status, "Failed to validate custom config\n");
  }
  if (const Status status = validateCustomPlatformConfig(bundle.router->getPlatformInfo(), info)) {
    return API_FAIL(status, "Falied to validate the platform config\n");
  }
  addDeviceToAsyncContextMap(bundle, device);
  if (const Status status = setUpDeviceKeys(bundle, info.hwDevices[0], device)) return status;
  if (!keepsAnotherPlatformInfo(device, info)) savePlatformInfo(info, device);
  return VREK_SUCCESS;
}

Status loadDefaultPlatformInfo(Bundle& bundle, DaxelDevice& device) {
  API_VERBOSE("Config not passed. Loading default platform info!\n");
  const VrekDevice_PlatformInfo_t* discovered = bundle.router->getPlatformInfo();
  if (!discovered) return VREK_SUCCESS;

  Hardware hardware = discovered->hwDevices[0];
  if (std::ranges::count(kSocModelsWithOneDefaultCore, getSocModel()) != 0) {
    hardware.numCores = 1;
    hardware.deviceInfoExtension = nullptr;
  }
  const Status status = parsePlatformInfo(bundle, {discovered->version, 1, &hardware}, device);
  if (status) API_ERROR("Failed to parse default platform info: %" PRIu64 "\n", status);
  return status;
}

Status takePlatformInfo(Bundle& bundle, const VrekDevice_PlatformInfo_t* info, DaxelDevice& device) {
  if (!info) {
    const Status status = loadDefaultPlatformInfo(bundle, device);
    if (status) API_ERROR("Failed to load default platform info: %" PRIu64 "\n", status);
    return status;
  }
  if (device.dynamicPartitioning) device.numCores = coresOfFirstHardware(*info);
  const auto parse = [&](const VrekDevice_PlatformInfo_t& part) { return parsePlatformInfo(bundle, part, device); };
  const Status status =
      isPartitioned(device) ? bundle.router->parseDynamicPartitioningPlatformInfo(device, *info, parse) : parse(*info);
  if (status) API_ERROR("Failed to parse platform info: %" PRIu64 "\n", status);
  return status;
}

// Of several platform infos the last counts.
Status readConfigs(Bundle& bundle, DeviceConfigs configs, DaxelDevice& device, const VrekDevice_PlatformInfo_t*& info) {
  for (const VrekDevice_Config_t* config : configs) {
    if (config->option == VREK_DEVICE_CONFIG_OPTION_PLATFORM_INFO) {
      info = config->platformInfo;
    } else if (config->option != VREK_DEVICE_CONFIG_OPTION_CUSTOM) {
      return API_FAIL(kInvalidConfig, "Invalid config option passed: %u\n", config->option);
    } else if (const Status status = applyCustomConfig(bundle, device, *config, /*creating=*/true)) {
      return API_FAIL(status, "Failed to parse custom config: %" PRIu64 "\n", status);
    }
  }
  return VREK_SUCCESS;
}

void leaveKeys(Bundle& bundle, DaxelDevice& device) {
  if (device.getDeviceKeys().empty()) return;
  removeDeviceFromAsyncContextMap(bundle, device.handle);
  if (const Status status = deviceTeardown(bundle, device, /*finalCleanup=*/false)) {
    API_ERROR("Failed to cleanup device transport: %" PRIu64 "\n", status);
  }
}

}  // namespace

Status parsePlatformConfig(Bundle& bundle, uint32_t logHandle, DeviceConfigs configs, DaxelDevice& device) {
  if (logHandle != 0 && !bundle.logger.handles.isLogHandleValid(logHandle)) {
    return API_FAIL(VREK_LOG_ERROR_INVALID_ARGUMENT, "Invalid logger handle, Handle = %p\n", toHandle(logHandle));
  }
  const VrekDevice_PlatformInfo_t* info = nullptr;
  if (const Status status = readConfigs(bundle, configs, device, info)) return status;

  const uint32_t uid = device.settings.get(DeviceDaxelSettings::kProcessUid);
  if (const Status status = bundle.router->runHook(Hook::RegisterProcessUid, {.device = &device, .value = uid})) {
    return API_FAIL(kInvalidConfig, "Failed to register process UID: %" PRIu64 "\n", status);
  }

  Status status = takePlatformInfo(bundle, info, device);
  if (status == VREK_SUCCESS) status = deviceCheckDaxelExtensionUsecase(bundle, device, configs);
  if (status) leaveKeys(bundle, device);
  return status;
}

}  // namespace vrek::daxel
