#include "backend/contexts/registration.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/context_teardown.h"
#include "backend/devices/devices.h"
#include "backend/devices/features.h"
#include "backend/devices/ssr.h"
#include "backend/lists.h"
#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "soc/platform_settings.h"

namespace vrek::daxel {
namespace {

using Settings = ContextDaxelSettings;
using Graphs = std::span<const blob::GraphMetadata>;

Status checkFeatures(const FeatureTable& supported, const blob::GraphMetadata& graph, bool refuseSuboptimal) {
  for (uint32_t id = 0; id < kFeatureCount; ++id) {
    const auto feature = static_cast<Feature>(id);
    const uint32_t value = graph.requestedFeatures[feature];
    if (!isFeatureSupported(supported, feature, value)) {
      return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Request feature %s with value %d unsupported\n",
                      getDaxelFeatureName(feature), value);
    }
    // A graph that was given its size on purpose is not held against the binary.
    if (refuseSuboptimal && graph.configuredFeatures[feature] == 0 &&
        isVtcmBelowFeatureSize(supported, feature, value)) {
      return API_FAIL(VREK_CONTEXT_ERROR_BINARY_SUBOPTIMAL,
                      "Request feature %s with value %d is sub-optimal; max val = %d\n", getDaxelFeatureName(feature),
                      value, supported[feature]);
    }
  }
  return VREK_SUCCESS;
}

Status checkFeatures(const Bundle& bundle, const DaxelContext& context, Graphs graphs) {
  const FeatureTable& supported = supportedFeaturesOf(bundle, context.settings.get(Settings::kCoreType));
  for (const blob::GraphMetadata& graph : graphs) {
    if (const Status status = checkFeatures(supported, graph, context.refusesSuboptimalBinary)) return status;
  }
  return VREK_SUCCESS;
}

Status takeDeviceKeys(const Router& router, DaxelContext& context, const DaxelDevice& device) {
  std::vector<DaxelDeviceKey> keys = device.getDeviceKeys();
  if (keys.empty() && !router.supports(Capability::DevicePlatformInfo)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "The device key list is empty! Device handle %p is not valid\n",
                    toHandle(device.handle));
  }
  context.deviceKeys.exchange(std::move(keys));
  return VREK_SUCCESS;
}

Status checkCoreCounts(Bundle& bundle, const DaxelContext& context, Graphs graphs) {
  if (bundle.router->runHook(Hook::CheckMulticoreSupport) != VREK_SUCCESS) return VREK_SUCCESS;
  for (const blob::GraphMetadata& graph : graphs) {
    const uint32_t available = getDeviceKeyCoreCount(bundle.deviceKeys, firstDeviceKey(context));
    const uint32_t needed =
        getSocModel() == kPooledCoresSocModel ? available : graph.requestedFeatures[Feature::NumCores];
    if (const Status status = bundle.router->validateNumCores(needed, available)) {
      return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Failed to validate num cores with err %" PRIu64 "\n",
                      status);
    }
  }
  return VREK_SUCCESS;
}

// Every core of the backend's devices gets them.
Status registerOpPackages(Bundle& bundle, DaxelContext& context, const DaxelBackend& backend) {
  std::set<uint32_t> devices;
  for (const auto& [device, madeByDefault] : backend.members.copy().devices) devices.insert(device);
  std::vector<DaxelDeviceKey> keys;
  bundle.devices.collectDeviceKeys(devices, keys);

  for (const DaxelDeviceKey key : collectMulticoreDevices(bundle.deviceKeys, keys)) {
    if (const Status status = bundle.router->runHook(Hook::RegisterOpPackages, {.context = &context, .key = key})) {
      API_ERROR("Failed to register op packages with err %" PRIu64 "\n", status);
      return handleSSR(bundle, status, key);
    }
  }
  return VREK_SUCCESS;
}

Status registerContextWithBackend(Bundle& bundle, DaxelContext& context, uint32_t deviceHandle) {
  const auto backend = requireBackend(bundle, context.backendHandle);
  if (!backend) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  {
    // Keeps a free of the device from slipping in between.
    const auto deviceLock = bundle.deviceKeys.lock();
    if (!bundle.devices.contains(deviceHandle)) {
      return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Device %p no longer valid inside backend lock\n",
                      toHandle(deviceHandle));
    }
    backend->members.lock()->devices[deviceHandle] = context.settings.get(Settings::kOwnsDefaultDevice);
    if (const Status status = bundle.deviceKeys.addBackend(bundle.devices, deviceHandle, backend->handle)) {
      return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE,
                      "Failed to register backend %p to device %p with err %" PRIu64 "\n", toHandle(backend->handle),
                      toHandle(deviceHandle), status);
    }
    bundle.devices.registerContext(deviceHandle, context.handle);
    context.deviceHandle = deviceHandle;
  }
  return registerOpPackages(bundle, context, *backend);
}

Status placeOnDevice(Bundle& bundle, DaxelContext& context, const DaxelDevice& device, Graphs graphs) {
  const bool byDefault = context.settings.get(Settings::kOwnsDefaultDevice);
  context.settings.set(Settings::kCoreType, byDefault ? uint32_t{VREK_DAXEL_CORE_TYPE_NSP} : device.getCoreType());
  if (const Status status = checkFeatures(bundle, context, graphs)) return status;

  Status status = takeDeviceKeys(*bundle.router, context, device);
  if (!status) status = checkCoreCounts(bundle, context, graphs);
  if (!status) status = registerContextWithBackend(bundle, context, device.handle);
  if (status) API_ERROR("Failed to set up cached details for the backend\n");
  return status;
}

}  // namespace

std::shared_ptr<DaxelBackend> requireBackend(const Bundle& bundle, uint32_t backendHandle) {
  auto backend = bundle.backends.findBackend(backendHandle);
  if (!backend) API_ERROR("Failed to find backend %p from registry\n", toHandle(backendHandle));
  return backend;
}

std::shared_ptr<DaxelContext> createContextInBackend(Bundle& bundle, uint32_t backendHandle) {
  const auto backend = requireBackend(bundle, backendHandle);
  if (!backend) return nullptr;
  const auto [handle, context] = bundle.contexts.createContext();
  if (!context) return nullptr;
  context->beginCreate();
  context->backendHandle = backendHandle;
  backend->members.lock()->contextHandles.push_back(handle);
  return context;
}

Status createDefaultDevice(Bundle& bundle, uint32_t backendHandle, uint32_t& deviceHandle) {
  const auto backend = requireBackend(bundle, backendHandle);
  if (!backend) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  const Status status = deviceCreate(bundle, backend->logHandle, nullptr, deviceHandle);
  if (status) API_ERROR("default device creation failed\n");
  return status;
}

Status releaseDefaultDevice(Bundle& bundle, DaxelDevice& device) {
  const auto deviceLock = bundle.deviceKeys.lock();
  const bool stillRegistered = bundle.devices.get(device.handle).get() == &device;
  return stillRegistered && device.getContextHandles().empty() ? freeDevice(bundle, device, discardContext)
                                                               : VREK_SUCCESS;
}

Status registerContextToDeviceAndBackend(Bundle& bundle, DaxelContext& context, uint32_t deviceHandle, Graphs graphs) {
  const bool needsDefault = deviceHandle == 0;
  if (needsDefault) {
    if (const Status status = createDefaultDevice(bundle, context.backendHandle, deviceHandle)) return status;
    context.settings.set(Settings::kOwnsDefaultDevice, true);
  }
  const auto device = bundle.devices.get(deviceHandle);
  if (!device) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to find device %p from registry\n",
                    toHandle(deviceHandle));
  }
  const Status status = placeOnDevice(bundle, context, *device, graphs);
  if (status && needsDefault) releaseDefaultDevice(bundle, *device);
  return status;
}

void setUpAsyncQueueDepth(Router& router, DaxelContext& context) {
  if (router.runHook(Hook::CheckAsyncExecutionSetup) != VREK_SUCCESS) {
    context.setAsyncExecutionQueueDepth(0);
  } else if (context.getAsyncExecutionQueueDepth() == 0) {
    context.setAsyncExecutionQueueDepth(router.getDefaultAsyncExecutionQueueDepth());
  }
}

void detachFromBackend(Bundle& bundle, const DaxelContext& context) {
  const auto backend = bundle.backends.findBackend(context.backendHandle);
  if (!backend) return API_WARNING("Cannot find backend %p from registry\n", toHandle(context.backendHandle));
  if (!eraseFirst(backend->members.lock()->contextHandles, context.handle)) {
    API_WARNING("Context handle %u not associated with backend %u (nothing to remove)\n", context.handle,
                backend->handle);
  }
}

Status detachFromDevice(Bundle& bundle, DaxelContext& context) {
  const auto device = findContextDevice(bundle, context);
  const uint32_t deviceHandle = context.deviceHandle.exchange(0);
  context.deviceKeys.exchange({});
  if (deviceHandle == 0) return VREK_SUCCESS;

  if (const Status status = bundle.devices.deregisterContext(deviceHandle, context.handle)) {
    return API_FAIL(status, "Failed to deregister context from device: %p\n", toHandle(deviceHandle));
  }
  if (!device || !context.settings.get(Settings::kOwnsDefaultDevice)) return VREK_SUCCESS;
  const Status status = releaseDefaultDevice(bundle, *device);
  if (status) API_ERROR("Failed to clean up default device: %p\n", toHandle(deviceHandle));
  return status;
}

void joinSpillFillGroup(Bundle& bundle, DaxelContext& context, uint32_t leader) {
  context.sharing.lock()->spillFillGroup = leader;
  if (leader != 0) bundle.contexts.addGroupReference(leader);
}

void releaseContextHandle(Bundle& bundle, const DaxelContext& context) {
  const uint32_t leader = context.sharing.lock()->spillFillGroup;
  if (leader != context.handle) bundle.contexts.deleteContext(context);
  if (leader == 0) return;
  if (const auto last = bundle.contexts.releaseGroupReference(leader)) bundle.contexts.deleteContext(*last);
}

}  // namespace vrek::daxel
