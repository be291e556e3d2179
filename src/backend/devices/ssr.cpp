/*
 * Decides whether a failed call was caused by a subsystem restart and, if so, brings the lost
 * device keys back. It copies the keys in use, claims the restart, probes the keys, marks what
 * lived on the dead ones, then takes the platform down and up again key by key. The claim is a
 * flag in the bundle, so one thread at a time does this; a thread that loses it answers the
 * recoverable status and touches nothing.
 */
#include "backend/devices/ssr.h"

#include "backend/devices/ssr_invalidation.h"
#include "backend/router/router.h"
#include "platform/lock_order.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

constexpr Status kRecoverable = VREK_COMMON_ERROR_SYSTEM_COMMUNICATION;
constexpr Status kFatal = VREK_COMMON_ERROR_SYSTEM_COMMUNICATION_FATAL;

// A copy, so that probing and recovery work on a fixed set of keys without the device lock. The
// map leads from a group's list of cores to the key of the group itself.
struct KeysInUse {
  std::set<DaxelDeviceKey> keys;
  std::map<std::vector<DaxelDeviceKey>, DaxelDeviceKey> groups;
};

KeysInUse readKeysInUse(const DeviceKeyRegistry& registry) {
  const auto deviceLock = registry.lock();
  return {registry.getAllDeviceKeys(), registry.multicoreGroups};
}

// False when another thread has the restart in hand.
bool beginHandling(Bundle& bundle) {
  const std::lock_guard lock(bundle.ssrMutex);
  // The exchange returns the old value: the first thread reads false and owns the restart, a later
  // one reads true and goes on to the warning.
  if (!bundle.ssrInProgress.exchange(true)) return true;
  API_WARNING("SSR is already in progress by another thread\n");
  if (bundle.router->runHook(Hook::CheckAsyncExecutionSetup) == VREK_SUCCESS) {
    const kivra::lock_order::Entry restart{kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey,
                                           &bundle.ssrEnded, "a restart of the subsystem"};
    bundle.ssrEnded.wait(bundle.ssrMutex.native(), restart, [&] { return !bundle.ssrInProgress; });
  }
  return false;
}

void endHandling(Bundle& bundle) {
  // The flag changes under the mutex that waiting threads test it under, so the broadcast cannot
  // fall between their test and their sleep.
  const std::lock_guard lock(bundle.ssrMutex);
  bundle.ssrInProgress = false;
  bundle.ssrEnded.broadcast();
}

// Only the recoverable communication error marks a key as dead. If cores A and B of group G are
// both dead, the dead keys are A and B, but G is entered once, since the second find writes the
// same map entry.
Casualties checkForSSR(Router& router, const KeysInUse& inUse) {
  Casualties casualties;
  for (const DaxelDeviceKey& key : inUse.keys) {
    if (router.runHook(Hook::CheckDspConnection, {.key = key}) != kRecoverable) continue;
    API_VERBOSE("SSR detected on SC device config {%d,%d,%d}\n", key.deviceId, key.coreId, key.pdId);
    casualties.deadKeys.push_back(key);
    for (const auto& [cores, groupKey] : inUse.groups) {
      if (std::ranges::count(cores, key) != 0) casualties.groups[groupKey] = cores;
    }
  }
  return casualties;
}

// Groups go down before their cores, and come up after them.
class Recovery {
 public:
  explicit Recovery(Router& router) : router_(router) {}

  // With a group G of cores A and B and only A dead, the steps are: terminate G, terminate A,
  // reinit A, reinit G. B gets no step of its own.
  bool run(const Casualties& casualties) {
    for (const auto& [groupKey, cores] : casualties.groups) terminate(groupKey, "MC");
    for (const DaxelDeviceKey& key : casualties.deadKeys) restartCore(key);
    for (const auto& [groupKey, cores] : casualties.groups) reviveGroup(groupKey, cores);
    return succeeded();
  }

 private:
  bool attempt(Hook hook, const char* action, DaxelDeviceKey key, const char* kind) {
    // A later step on the same key overwrites the status, so a core that was terminated but failed
    // to reinit ends with the reinit error.
    const Status status = results_[key] = router_.runHook(hook, {.key = key});
    if (status == VREK_SUCCESS) return true;
    return API_FAIL(false, "SSR failed to %s platform for %s device config {%u,%u,%u}, err %" PRIu64 "\n", action, kind,
                    key.deviceId, key.coreId, key.pdId, status);
  }
  bool terminate(DaxelDeviceKey key, const char* kind) {
    return attempt(Hook::PlatformTerminateForSsr, "terminate", key, kind);
  }
  bool reinit(DaxelDeviceKey key, const char* kind) { return attempt(Hook::PlatformReinitForSsr, "reinit", key, kind); }

  void restartCore(DaxelDeviceKey key) {
    // A failed terminate skips the reinit, which keeps the terminate error as the last status of
    // the key. The outcome is reported either way.
    const bool restarted = terminate(key, "SC") && reinit(key, "SC");
    router_.runHook(Hook::ReportSsrStatus, {.key = key, .value = restarted ? kRecoverable : kFatal});
    if (!restarted) failedKeys_.insert(key);
  }

  void reviveGroup(DaxelDeviceKey key, const std::vector<DaxelDeviceKey>& cores) {
    if (failedKeys_.contains(key)) {
      API_VERBOSE("Failed to terminate MC device config {%d, %d, %d}, skip recovery\n", key.deviceId, key.coreId,
                  key.pdId);
      return;
    }
    for (const DaxelDeviceKey& core : cores) {
      if (!failedKeys_.contains(core)) continue;
      API_VERBOSE(
          "Failed to terminate SC device config {%d, %d, %d} related to MC device config {%d, %d, %d}, skip recovery\n",
          core.deviceId, core.coreId, core.pdId, key.deviceId, key.coreId, key.pdId);
      return;
    }
    reinit(key, "MC");
  }

  // Only the two communication errors count against a recovery.
  bool succeeded() const {
    bool recovered = true;
    for (const auto& [key, status] : results_) {
      if (status == kRecoverable || status == kFatal) {
        recovered = false;
      } else if (status != VREK_SUCCESS) {
        API_ERROR("Device config {%u,%u,%u} returned non-SSR err code %" PRIu64 "\n", key.deviceId, key.coreId,
                  key.pdId, status);
      }
    }
    return recovered;
  }

  Router& router_;
  std::map<DaxelDeviceKey, Status> results_;  // of the last step on each key
  std::set<DaxelDeviceKey> failedKeys_;
};

Status leaveToOthers() {
  API_VERBOSE("SSR handled in a separate thread\n");
  return kRecoverable;
}

}  // namespace

Status handleSSR(Bundle& bundle, Status failure, DaxelDeviceKey key) {
  API_VERBOSE("SSR Handler Entry\n");
  if (failure != kRecoverable) {
    API_VERBOSE("SSR not encountered\n");
    return failure;
  }

  // Read beforehand: a thread that waits for this handler to end may be holding the device lock.
  const KeysInUse inUse = readKeysInUse(bundle.deviceKeys);
  if (!beginHandling(bundle)) return leaveToOthers();
  // Gives up the claim on every way out from here, also when no dead key is found. Otherwise later
  // failures would find a restart in progress that never ends.
  const ScopeGuard end([&] { endHandling(bundle); });

  const Casualties casualties = checkForSSR(*bundle.router, inUse);
  if (casualties.deadKeys.empty()) return leaveToOthers();
  API_ERROR("SSR detected on device config {%d,%d,%d}. Thread will handle cleanup for all impacted sessions\n",
            key.deviceId, key.coreId, key.pdId);
  // Comes before the platform steps, so the inferences of a group are aborted before the group is
  // terminated.
  invalidateGraphContextHandles(bundle, casualties);
  markDevicesSsrDead(bundle, casualties);

  if (Recovery(*bundle.router).run(casualties)) {
    API_VERBOSE("SSR successfully recovered CDSP sessions!\n");
    // Recovery does not repeat the failed call, so the caller still gets the communication error.
    return kRecoverable;
  }
  API_ERROR("Failed SSR\n");
  return API_FAIL(kFatal, "SSR failed to recover CDSP sessions!\n");
}

}  // namespace vrek::daxel
