// The entries that create, change and free log handles.

#include <algorithm>

#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/devices/ssr.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

// A level is unsigned: one from 2^31 up is as far past the debug level as any other.
Status checkLevel(VrekLog_Level_t level) {
  if (level <= VREK_LOG_LEVEL_DEBUG) return VREK_SUCCESS;
  return API_FAIL(VREK_LOG_ERROR_INVALID_ARGUMENT, "Invalid log level %u\n", level);
}

Status refuseNullHandle() { return API_FAIL(VREK_LOG_ERROR_INVALID_HANDLE, "Invalid log handle %p\n", toHandle(0)); }

Status logCreate(Bundle& bundle, LogSettings settings, Vrek_LogHandle_t* log) {
  if (!log) {
    return API_FAIL(VREK_LOG_ERROR_INVALID_HANDLE,
                    "Invalid log handle %p, please allocate memory to store the log handle\n", toHandle(0));
  }
  if (const Status status = checkLevel(settings.maxLevel)) return status;

  const uint32_t handle = bundle.logger.handles.createLogHandle(settings);
  *log = toHandle(handle);
  if (handle == 0) return VREK_COMMON_ERROR_MEM_ALLOC;
  const Status status = bundle.logger.makeCurrent(handle);
  if (status) {
    bundle.logger.makeCurrent(0);
    // The client has the handle already, and may have freed it meanwhile.
    if (bundle.logger.handles.deleteLogHandle(handle)) API_WARNING("Log handle %p was freed meanwhile\n", *log);
    *log = nullptr;
  }
  return status;
}

bool anyDeviceLogsTo(const Bundle& bundle, const std::vector<uint32_t>& deviceHandles, uint32_t log) {
  return std::ranges::any_of(deviceHandles, [&](uint32_t handle) {
    const auto device = bundle.devices.get(handle);
    if (!device) API_WARNING("Failed to find device handle %p from registry, skip set log level\n", toHandle(handle));
    return device && device->logHandle == log;
  });
}

// The graph runtime follows the level of the log that its devices were created with.
Status applyLogLevelToDevices(Bundle& bundle, uint32_t log, VrekLog_Level_t level) {
  auto deviceLock = bundle.deviceKeys.lock();
  API_VERBOSE("Applying log level %u to %zu hardware devices\n", level, bundle.deviceKeys.deviceHandlesByKey.size());
  for (const auto& [key, deviceHandles] : bundle.deviceKeys.deviceHandlesByKey) {
    if (!anyDeviceLogsTo(bundle, deviceHandles, log)) continue;
    if (const Status status =
            bundle.router->setLogLevel(static_cast<int32_t>(level), bundle.graphEnvs.getDefaultRemoteHandle())) {
      API_ERROR("Failed to set log level on device %u core %u pd %u\n", key.deviceId, key.coreId, key.pdId);
      const DaxelDeviceKey failedKey = key;
      deviceLock.unlock();
      return handleSSR(bundle, status, failedKey);
    }
  }
  return VREK_SUCCESS;
}

Status logSetLogLevel(Bundle& bundle, uint32_t log, VrekLog_Level_t level) {
  if (log == 0) return refuseNullHandle();
  if (const Status status = checkLevel(level)) return status;
  if (!bundle.logger.handles.setMaxLogLevel(log, level)) {
    return API_FAIL(VREK_LOG_ERROR_INVALID_ARGUMENT, "Unable to set log level on non-existent handle %p\n",
                    toHandle(log));
  }
  if (const Status status = bundle.logger.refresh(log)) return status;
  return applyLogLevelToDevices(bundle, log, level);
}

void detachLog(Bundle& bundle, uint32_t log) {
  const auto detach = [log](auto& logHandle) {
    if (logHandle == log) logHandle = 0;
  };
  for (const auto& [handle, backend] : bundle.backends.getAllBackends()) detach(backend->logHandle);
  for (const auto& [handle, device] : bundle.devices.snapshot()) detach(device->logHandle);
  const auto perfInfra = bundle.perfInfra.lock();
  for (auto& [id, registration] : perfInfra->registrations) detach(registration.logHandle);
}

// What names the log lets go of it while its number is still the log's, so that a log that takes the number next keeps
// the backends and devices made with it.
Status logFree(Bundle& bundle, uint32_t log) {
  if (log == 0) return refuseNullHandle();
  Status refreshed = VREK_SUCCESS;
  const Status status = bundle.logger.handles.deleteLogHandle(log, [&](uint32_t closing) {
    detachLog(bundle, closing);
    refreshed = bundle.logger.refresh(closing);
  });
  return status ? status : refreshed;
}

Status VrekLog_create(VrekLog_Callback_t callback, VrekLog_Level_t maxLevel, Vrek_LogHandle_t* log) {
  return runEntry(__func__, {}, [&](Bundle& bundle) { return logCreate(bundle, {callback, maxLevel}, log); });
}

Status VrekLog_setLogLevel(Vrek_LogHandle_t log, VrekLog_Level_t maxLevel) {
  return runEntry(__func__, {logItself, log},
                  [&](Bundle& bundle) { return logSetLogLevel(bundle, toId(log), maxLevel); });
}

// It has no subject, since that would count as a use of the handle.
Status VrekLog_free(Vrek_LogHandle_t log) {
  return runEntry(__func__, {}, [&](Bundle& bundle) { return logFree(bundle, toId(log)); });
}

}  // namespace

void addLogEntries(VrekInterface_Functions_t& table) {
  table.logCreate = VrekLog_create;
  table.logSetLogLevel = VrekLog_setLogLevel;
  table.logFree = VrekLog_free;
}

}  // namespace vrek::daxel
