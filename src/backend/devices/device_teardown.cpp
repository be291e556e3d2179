#include "backend/devices/device_teardown.h"

#include "backend/devices/custom_config.h"
#include "backend/devices/power_config_ids.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

class Teardown {
 public:
  Teardown(Bundle& bundle, DaxelDevice& device, bool finalCleanup)
      : bundle_(bundle), device_(device), finalCleanup_(finalCleanup) {}

  Status run() {
    DeviceKeyRegistry& registry = bundle_.deviceKeys;
    const auto [singleCore, multicore] = registry.findKeysOfDeviceHandle(device_.handle);
    for (const DaxelDeviceKey& key : singleCore) {
      if (registry.deviceHandlesByKey.at(key).size() == 1) {
        tearDownKey(key);
      } else if (!multicore && belongsToGroup(key)) {
        leaveKeyToGroup(key);
      }
    }
    registry.unregisterDeviceHandle(device_.handle);

    if (const Status status = step(Hook::PostTransportCleanup, multicore.value_or(kNoDeviceKey))) {
      API_ERROR("Failed post transport cleanup: %" PRIu64 "\n", status);
    }
    device_.dynamicPartitioning.reset();
    return firstFailure_;
  }

 private:
  Status note(Status status) {
    keepFirst(firstFailure_, status);
    return status;
  }

  Status step(Hook hook, DaxelDeviceKey key) {
    return note(bundle_.router->runHook(hook, {.device = &device_, .key = key, .value = finalCleanup_}));
  }

  void tearDownKey(DaxelDeviceKey key) {
    const auto [deviceId, coreId, pdId] = key;
    removeDefaultPowerDeviceInstance(bundle_, device_);
    if (bundle_.router->runHook(Hook::DestroyGraphEnvironments, {.device = &device_, .key = key})) {
      API_ERROR("Failed to destroy graph environments on skel\n");
    }
    if (const Status status = step(Hook::DeregisterOpPackages, key)) {
      API_ERROR("Failed to deregister opPackages on deviceId %u, coreId 0x%x, pdId %u, error %" PRIu64 "\n", deviceId,
                coreId, pdId, status);
    }
    if (const Status status = step(Hook::CleanupMemHandles, key)) {
      API_ERROR("Failed to clean up memHandles for deviceId %u, coreId 0x%x, pdId %u, error %" PRIu64 "\n", deviceId,
                coreId, pdId, status);
    }
    if (const Status status = note(destroyPowerConfig(bundle_, key))) {
      API_ERROR("Failed to destroy power config ids for deviceId %u, coreId 0x%x, pdId %u: %" PRIu64 "\n", deviceId,
                coreId, pdId, status);
    }
    if (involvesExtension(device_)) {
      const std::vector<uint64_t> cacheIds = extensionCacheIds();
      if (const Status status = note(bundle_.router->removeDeviceCacheFromExtension(device_, key, cacheIds))) {
        API_ERROR("removeDeviceCacheFromExtension failed for deviceId %u: %" PRIu64 "\n", deviceId, status);
      }
    }
    if (const Status status = step(Hook::CleanupDeviceTransport, key)) {
      API_ERROR("Failed to cleanup device transport for deviceId %u, coreId 0x%x, pdId %u: %" PRIu64 "\n", deviceId,
                coreId, pdId, status);
    }
  }

  std::vector<uint64_t> extensionCacheIds() const {
    std::vector<uint64_t> ids;
    for (const uint32_t handle : device_.getContextHandles()) {
      if (const auto context = bundle_.contexts.get(handle))
        std::ranges::copy(context->extensionCacheIds.copy(), std::back_inserter(ids));
    }
    return ids;
  }

  bool belongsToGroup(DaxelDeviceKey key) const {
    return std::ranges::any_of(bundle_.deviceKeys.multicoreGroups,
                               [&](const auto& group) { return std::ranges::count(group.first, key) != 0; });
  }

  void leaveKeyToGroup(DaxelDeviceKey key) {
    if (const Status status = step(Hook::CleanupSingleCoreTransport, key)) {
      API_ERROR("Partial SC cleanup failed for devKey coreId 0x%x: %" PRIu64 "\n", key.coreId, status);
    }
  }

  Bundle& bundle_;
  DaxelDevice& device_;
  const bool finalCleanup_;
  Status firstFailure_ = VREK_SUCCESS;
};

}  // namespace

Status deviceTeardown(Bundle& bundle, DaxelDevice& device, bool finalCleanup) {
  return Teardown(bundle, device, finalCleanup).run();
}

}  // namespace vrek::daxel
