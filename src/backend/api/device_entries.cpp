// The entries that describe the platform's hardware, and those that create, configure and free devices.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/api/perf_entries.h"
#include "backend/contexts/context_teardown.h"
#include "backend/devices/devices.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;
constexpr Status kInvalidArgument = VREK_COMMON_ERROR_INVALID_ARGUMENT;

Status checkLog(const Bundle& bundle, uint32_t log) {
  if (log == 0 || bundle.logger.handles.isLogHandleValid(log)) return VREK_SUCCESS;
  return API_FAIL(VREK_DEVICE_ERROR_INVALID_HANDLE, "Invalid logger handle, Handle = 0x%x\n", log);
}

Status deviceGetPlatformInfo(Bundle& bundle, uint32_t log, const VrekDevice_PlatformInfo_t** info) {
  if (!bundle.router->supports(Capability::DevicePlatformInfo)) {
    return API_FAIL(kNotSupported, "VrekDevice_getPlatformInfo API not supported\n");
  }
  if (const Status status = checkLog(bundle, log)) return status;
  if (!info) return API_FAIL(kInvalidArgument, "Invalid platform info handle\n");
  *info = bundle.router->getPlatformInfo();
  return *info ? VREK_SUCCESS : API_FAIL(kNotSupported, "Invalid platform info handle\n");
}

// The record is the router's, so there is nothing to free.
Status deviceFreePlatformInfo(Bundle& bundle, uint32_t log, const VrekDevice_PlatformInfo_t* info) {
  if (!bundle.router->supports(Capability::DevicePlatformInfo)) {
    return API_FAIL(kNotSupported, "VrekDevice_freePlatformInfo API not supported\n");
  }
  if (!info) return API_FAIL(kInvalidArgument, "Invalid platform info %p\n", toHandle(0));
  return checkLog(bundle, log);
}

Status deviceGetInfrastructure(Bundle& bundle, const VrekDaxelDevice_Infrastructure_t** infrastructure) {
  if (!bundle.router->supports(Capability::DeviceInfrastructure)) {
    return API_FAIL(kNotSupported, "VrekDevice_getInfrastructure API not supported on this platform\n");
  }
  const Status status = bundle.router->getPerfInfrastructure(infrastructure, vrekDaxelPerfInfrastructureGet);
  if (status) API_ERROR("VrekDevice_getInfrastructure Failed with error: %" PRIu64 "\n", status);
  return status;
}

Status VrekDevice_getPlatformInfo(Vrek_LogHandle_t log, const VrekDevice_PlatformInfo_t** info) {
  return runEntry(__func__, {logItself, log},
                  [&](Bundle& bundle) { return deviceGetPlatformInfo(bundle, toId(log), info); });
}

Status VrekDevice_freePlatformInfo(Vrek_LogHandle_t log, const VrekDevice_PlatformInfo_t* info) {
  return runEntry(__func__, {logItself, log},
                  [&](Bundle& bundle) { return deviceFreePlatformInfo(bundle, toId(log), info); });
}

Status VrekDevice_getInfrastructure(const VrekDaxelDevice_Infrastructure_t** infrastructure) {
  return runEntry(__func__, {}, [&](Bundle& bundle) { return deviceGetInfrastructure(bundle, infrastructure); });
}

Status VrekDevice_create(Vrek_LogHandle_t log, const VrekDevice_Config_t** configs, Vrek_DeviceHandle_t* device) {
  return runEntry(__func__, {logItself, log}, [&](Bundle& bundle) {
    if (!device) return API_FAIL(kInvalidArgument, "Invalid device argument passed\n");
    uint32_t handle = 0;
    const Status status = deviceCreate(bundle, toId(log), configs, handle);
    *device = toHandle(handle);
    return status;
  });
}

Status VrekDevice_setConfig(Vrek_DeviceHandle_t device, const VrekDevice_Config_t** configs) {
  return runEntry(__func__, {logOfDevice, device},
                  [&](Bundle& bundle) { return deviceSetConfig(bundle, toId(device), configs); });
}

Status VrekDevice_getInfo(Vrek_DeviceHandle_t device, const VrekDevice_PlatformInfo_t** info) {
  return runEntry(__func__, {logOfDevice, device},
                  [&](Bundle& bundle) { return deviceGetInfo(bundle, toId(device), info); });
}

Status VrekDevice_free(Vrek_DeviceHandle_t device) {
  return runEntry(__func__, {logOfDevice, device},
                  [&](Bundle& bundle) { return deviceFree(bundle, toId(device), discardContext); });
}

}  // namespace

void addDeviceEntries(VrekInterface_Functions_t& table) {
  table.deviceGetPlatformInfo = VrekDevice_getPlatformInfo;
  table.deviceFreePlatformInfo = VrekDevice_freePlatformInfo;
  table.deviceGetInfrastructure = VrekDevice_getInfrastructure;
  table.deviceCreate = VrekDevice_create;
  table.deviceSetConfig = VrekDevice_setConfig;
  table.deviceGetInfo = VrekDevice_getInfo;
  table.deviceFree = VrekDevice_free;
}

}  // namespace vrek::daxel
