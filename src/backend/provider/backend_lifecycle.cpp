#include "backend/provider/backend_lifecycle.h"

namespace vrek::daxel {
namespace {

Status refuseHandle(uint32_t handle) {
  return API_FAIL(VREK_BACKEND_ERROR_INVALID_HANDLE, "Invalid Backend handle 0x%x\n", handle);
}

// A running call is recorded as held by its thread, and by the workers of an execution that it runs, so that a free
// from one of them can tell that it would wait for itself.
constexpr auto kRunningCall = kivra::LockRank::kBackendObject;

}  // namespace

BackendLifecycleManager::Calls* BackendLifecycleManager::findCalls(uint32_t handle) {
  return backends_.contains(handle) ? &calls_[handle] : nullptr;
}

Status BackendLifecycleManager::acquireApiCall(uint32_t handle) {
  const std::lock_guard lock(callsMutex_);
  Calls* calls = findCalls(handle);
  if (!calls || calls->freeing) return refuseHandle(handle);
  ++calls->active;
  kivra::lock_order::acquired({kRunningCall, handle, calls, "a call on a backend"});
  return VREK_SUCCESS;
}

Status BackendLifecycleManager::releaseApiCall(uint32_t handle) {
  const std::lock_guard lock(callsMutex_);
  Calls* calls = findCalls(handle);
  if (!calls) return refuseHandle(handle);
  kivra::lock_order::released(kRunningCall, calls);
  if (calls->active == 0) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL,
                    "During API calls associate with backend %u, active call count 0 which is expected to be > 0\n",
                    handle);
  }
  if (--calls->active == 0) {
    API_VERBOSE("Wake up free backend (id: %u)'s thread(s)\n", handle);
    callsEnded_.notify_all();
  }
  return VREK_SUCCESS;
}

Status BackendLifecycleManager::waitForApiCalls(uint32_t handle, bool processExiting) {
  std::unique_lock lock(callsMutex_);
  Calls* calls = findCalls(handle);
  if (!calls || calls->freeing) return refuseHandle(handle);
  if (!processExiting && kivra::lock_order::held_here(kRunningCall, calls)) {
    return API_FAIL(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED,
                    "Backend %u cannot be freed from inside a call on it, which the free would wait for\n", handle);
  }
  // The running call may be an execution that waits for the VTCM that this thread's own execution holds.
  const kivra::lock_order::Entry running{kRunningCall, kivra::lock_order::kAfterEveryKey, calls,
                                         "the running calls on a backend"};
  if (!processExiting && calls->active != 0 &&
      !kivra::lock_order::may_wait(running.rank, running.key, calls, {&callsMutex_})) {
    return API_FAIL(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED,
                    "Backend %u has %u running call(s), and a free from inside an execution does not wait for them\n",
                    handle, calls->active);
  }
  calls->freeing = true;
  if (processExiting) {
    calls->active = 0;
    API_WARNING("Backend %u free cleanup called during process exit\n", handle);
  }
  if (calls->active != 0) {
    // The line goes out before the wait, with the lock let go, rather than once the free is done.
    const uint32_t active = calls->active;
    lock.unlock();
    API_VERBOSE("Waiting for %u active API call(s) to finish before free backend %u\n", active, handle);
    lock.lock();
    callsEnded_.wait(lock, running, [&] { return calls->active == 0; });
  }
  return VREK_SUCCESS;
}

bool BackendLifecycleManager::removeBackend(const DaxelBackend& backend) {
  const std::lock_guard lock(callsMutex_);
  if (!backends_.remove(backend)) return false;
  calls_.erase(backend.handle);
  return true;
}

void BackendLifecycleManager::unregisterDeviceFromBackend(uint32_t deviceHandle) {
  for (const auto& [handle, backend] : getAllBackends()) backend->members.lock()->devices.erase(deviceHandle);
}

}  // namespace vrek::daxel
