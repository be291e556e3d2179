#include "backend/devices/devices.h"

#include "backend/devices/custom_config.h"
#include "backend/devices/device_teardown.h"
#include "backend/devices/features.h"
#include "backend/devices/platform_config.h"
#include "backend/lists.h"
#include "backend/router/config_options.h"
#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "formats/wire/trace_hooks.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

using Contexts = std::vector<std::shared_ptr<DaxelContext>>;

constexpr Status kInvalidHandle = VREK_DEVICE_ERROR_INVALID_HANDLE;

// Under the device lock, which keeps the device's keys and its entry in the registry in step.
bool removeDevice(Bundle& bundle, const DaxelDevice& device) {
  if (!bundle.devices.remove(device)) return false;
  bundle.deviceKeys.unregisterDeviceHandle(device.handle);
  return true;
}

Status configureNewDevice(Bundle& bundle, DaxelDevice& device, uint32_t logHandle, DeviceConfigs configs) {
  applyDeviceHardwareConfig(device, supportedFeaturesOf(bundle, device));
  if (const Status status = bundle.router->runHook(Hook::InitDefaultDeviceSettings, {.device = &device})) {
    return API_FAIL(status, "Failed to initialize default device settings\n");
  }
  if (const Status status = parsePlatformConfig(bundle, logHandle, configs, device)) {
    return API_FAIL(status, "Failed to parse platform config: %" PRIu64 "\n", status);
  }
  device.logHandle = logHandle;
  if (device.getDeviceKeys().empty()) {
    API_WARNING("DAXEL device has no device keys for device handle %p\n", toHandle(device.handle));
  }
  return VREK_SUCCESS;
}

Contexts contextsOn(const Bundle& bundle, const DaxelDevice& device) {
  Contexts contexts;
  for (const uint32_t handle : device.getContextHandles()) {
    if (auto context = bundle.contexts.get(handle)) contexts.push_back(std::move(context));
  }
  return contexts;
}

bool holdsItsDevice(const std::shared_ptr<DaxelContext>& context) {
  if (context->getInvalidFlag()) return false;
  const CreateState state = context->createState;
  if (state == CreateState::None) return context->isCreateInProgress();
  return state == CreateState::InFlight || state == CreateState::Created;
}

Status unloadExtension(Bundle& bundle, DaxelDevice& device, bool expectsFailures) {
  if (!device.usesExtension) return VREK_SUCCESS;
  const Status status = bundle.router->runHook(Hook::UnloadExtensionSkel, {.device = &device});
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  if (!expectsFailures) return API_FAIL(status, "Failed to unload extension skel: %" PRIu64 "\n", status);
  API_WARNING("Device %p SSR-dead; ignoring extension unload error %" PRIu64 "\n", toHandle(device.handle), status);
  return VREK_SUCCESS;
}

Status leaveHardware(Bundle& bundle, DaxelDevice& device, bool finalCleanup, bool expectsFailures) {
  const Status status = deviceTeardown(bundle, device, finalCleanup);
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  if (!expectsFailures) return API_FAIL(status, "Failed to cleanup device transport: %" PRIu64 "\n", status);
  API_WARNING("Device %p SSR-dead; ignoring teardown error %" PRIu64 "\n", toHandle(device.handle), status);
  return VREK_SUCCESS;
}

}  // namespace

Status deviceCreate(Bundle& bundle, uint32_t logHandle, const VrekDevice_Config_t* const* configs, uint32_t& handle) {
  const auto deviceLock = bundle.deviceKeys.lock();
  handle = 0;
  const auto device = bundle.devices.createDevice().object;
  if (!device) return API_FAIL(kInvalidHandle, "Failed to create device\n");
  API_VERBOSE("Create device with id 0x%x\n", device->handle);

  // Nobody else can free it before the handle is handed out.
  ScopeGuard undo([&] {
    if (!removeDevice(bundle, *device)) API_ERROR("Device 0x%x went before it was handed out\n", device->handle);
  });
  if (const Status status = configureNewDevice(bundle, *device, logHandle, entriesOf(configs))) return status;
  undo.dismiss();
  handle = device->handle;

  bundle.pdManager.refreshFromRouter(*bundle.router);
  if (const Status status = setupITraceLogger()) return API_FAIL(status, "ITrace logger setup failed\n");
  return VREK_SUCCESS;
}

Status deviceSetConfig(Bundle& bundle, uint32_t handle, const VrekDevice_Config_t* const* configs) {
  const auto deviceLock = bundle.deviceKeys.lock();
  const auto device = bundle.devices.get(handle);
  if (!device) return API_FAIL(kInvalidHandle, "Invalid device handle passed to set config function\n");

  const DeviceConfigs list = entriesOf(configs);
  if (list.empty()) return VREK_SUCCESS;
  for (const VrekDevice_Config_t* config : list) {
    API_VERBOSE("Attempting to apply config %p to device %u\n", static_cast<const void*>(config), handle);
    if (const Status status = applyCustomConfig(bundle, *device, *config, /*creating=*/false)) return status;
  }
  return deviceCheckDaxelExtensionUsecase(bundle, *device, list);
}

Status deviceGetInfo(Bundle& bundle, uint32_t handle, const VrekDevice_PlatformInfo_t** info) {
  if (handle == 0) return API_FAIL(kInvalidHandle, "Invalid handle passed\n");
  if (!info) return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Invalid arguments passed\n");
  const auto deviceLock = bundle.deviceKeys.lock();
  const auto device = bundle.devices.get(handle);
  if (!device) return API_FAIL(kInvalidHandle, "No device found in registry\n");
  *info = device->platformInfo;
  return VREK_SUCCESS;
}

Status deviceFree(Bundle& bundle, uint32_t handle, ContextDiscard discard, bool finalCleanup) {
  if (handle == 0) return API_FAIL(kInvalidHandle, "Invalid device passed\n");
  const auto device = bundle.devices.get(handle);
  if (!device) return API_FAIL(kInvalidHandle, "No device found in registry\n");
  return freeDevice(bundle, *device, discard, finalCleanup);
}

Status freeDevice(Bundle& bundle, DaxelDevice& device, ContextDiscard discard, bool finalCleanup) {
  const uint32_t handle = device.handle;
  auto deviceLock = bundle.deviceKeys.lock();
  // Frees run one at a time under the lock, so a device that is still registered now is this free's to remove.
  if (bundle.devices.get(handle).get() != &device) return API_FAIL(kInvalidHandle, "No device found in registry\n");

  const Contexts contexts = contextsOn(bundle, device);
  const bool freesContexts = !finalCleanup && !contexts.empty();
  if (freesContexts) {
    if (std::ranges::any_of(contexts, holdsItsDevice)) {
      return API_FAIL(VREK_DEVICE_ERROR_ASSOCIATED_TO_CONTEXT,
                      "free device failed. There are context still associated with this device\n");
    }
    API_WARNING(
        "Device %p has %zu SSR-invalidated context(s) still attached; will clean up host-side state and proceed with "
        "free\n",
        toHandle(handle), contexts.size());
  }

  // What a restart has taken away cannot be expected to answer.
  const bool expectsFailures = freesContexts || (device.ssrDead && !finalCleanup);
  if (const Status status = unloadExtension(bundle, device, expectsFailures)) return status;
  const Status result = leaveHardware(bundle, device, finalCleanup, expectsFailures);
  traceDeviceFreeHook();

  // The handle is about to be reused, so nothing may go on naming it.
  for (const auto& context : contexts) context->deviceHandle = 0;
  bundle.backends.unregisterDeviceFromBackend(handle);
  removeDeviceFromAsyncContextMap(bundle, handle);
  if (!removeDevice(bundle, device))
    return API_FAIL(kInvalidHandle, "Device %p was freed meanwhile\n", toHandle(handle));

  // Freeing a context waits for the calls on it, and those may need the device lock.
  deviceLock.unlock();
  if (freesContexts) {
    for (const auto& context : contexts) discard(bundle, *context);
  }
  return result;
}

Status deviceSetupTransport(Bundle& bundle, DaxelDeviceKey key, uint32_t& handle) {
  const auto deviceLock = bundle.deviceKeys.lock();
  const auto device = bundle.devices.createDevice().object;
  if (!device) return API_FAIL(kInvalidHandle, "Failed to create device\n");
  handle = device->handle;
  device->addDeviceKey(key);
  device->signedPd.exchange(SignedPdConfig{.deviceId = key.deviceId});
  bundle.deviceKeys.registerDeviceHandle(handle, key);
  registerDefaultPowerConfig(*bundle.perfInfra.lock(), *device, key);
  return VREK_SUCCESS;
}

Status deviceFreeTransport(Bundle& bundle, uint32_t& handle) {
  const auto deviceLock = bundle.deviceKeys.lock();
  const auto device = bundle.devices.get(handle);
  if (!device) {
    API_VERBOSE("Device already freed\n");
    return VREK_SUCCESS;
  }
  const Status status = deviceTeardown(bundle, *device, /*finalCleanup=*/false);
  handle = 0;
  if (!removeDevice(bundle, *device))
    return API_FAIL(kInvalidHandle, "Device %p was freed meanwhile\n", toHandle(device->handle));
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_LOADING_BINARIES, "Failed to cleanup device transport for device %p\n",
                  toHandle(device->handle));
}

Status addDeviceToAsyncContextMap(Bundle& bundle, DaxelDevice& device) {
  const auto deviceLock = bundle.deviceKeys.lock();
  if (const Status status = bundle.router->runHook(Hook::PrepareAsyncDevice, {.device = &device})) return status;
  if (const Status status = bundle.router->runHook(Hook::CheckAsyncExecutionSetup)) return status;
  bundle.deviceKeys.asyncDevices.insert(device.handle);
  return VREK_SUCCESS;
}

void removeDeviceFromAsyncContextMap(Bundle& bundle, uint32_t handle) {
  const auto deviceLock = bundle.deviceKeys.lock();
  bundle.deviceKeys.asyncDevices.erase(handle);
  if (bundle.deviceKeys.asyncDevices.empty()) bundle.router->runHook(Hook::EndAsyncExecution);
}

bool isDeviceInAsyncContextMap(const Bundle& bundle, uint32_t handle) {
  const auto deviceLock = bundle.deviceKeys.lock();
  return bundle.deviceKeys.asyncDevices.contains(handle);
}

}  // namespace vrek::daxel
