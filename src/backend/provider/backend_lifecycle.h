// The backend objects, and the count of API calls that are running on each, which a backend's free waits for.
#pragma once

#include <vrek/backend.h>
#include <vrek/priority.h>

#include <atomic>
#include <map>
#include <string>

#include "backend/handles/handle_map.h"
#include "backend/op_packages/op_info.h"
#include "backend/op_packages/op_package_info_cache.h"
#include "backend/status.h"
#include "platform/lock_order.h"

namespace vrek::daxel {

inline namespace object {

struct DaxelBackend {
  struct Members {
    std::vector<uint32_t> contextHandles;
    // The devices of its contexts, and whether each was made for a context that was given none.
    std::map<uint32_t, bool> devices;
  };

  // What queries hand out. It stays where it is until one of them finds that the operations have changed.
  struct OperationList {
    OpInfoSet names;
    std::vector<VrekBackend_Operation_t> records;
  };

  static constexpr const char* kHandleKind = "backend";
  uint32_t handle = 0;
  std::atomic<uint32_t> logHandle = 0;
  Guarded<Members> members;
  OpPackageInfoCache opPackageInfo;
  Guarded<OperationList> supportedOperations;

  // Set when the backend is created.
  std::map<std::string, std::string> platformOptions;
  int32_t maxPriority = VREK_PRIORITY_CRITICAL_PLUS;
  uint32_t binaryInfoVersion = 3;
};

}  // namespace object

class BackendLifecycleManager {
 public:
  using BackendRegistry = HandleMap<DaxelBackend>;

  BackendRegistry::Added createBackend() { return backends_.add(); }
  std::shared_ptr<DaxelBackend> findBackend(uint32_t handle) const { return backends_.get(handle); }
  BackendRegistry::Objects getAllBackends() const { return backends_.snapshot(); }

  // Prefer BackendCall to these two.
  Status acquireApiCall(uint32_t handle);
  Status releaseApiCall(uint32_t handle);

  // Begins a free: refuses new calls, and a second free, and waits for the running ones unless the process is exiting.
  // A thread that runs a call on the backend itself, as a callback of that call does, is refused: it would wait for
  // itself. So is one that holds what ranks above the calls, as a call from inside an execution does, while calls run.
  Status waitForApiCalls(uint32_t handle, bool processExiting);
  // Ends a free. False for a backend that is no longer registered.
  [[nodiscard]] bool removeBackend(const DaxelBackend& backend);

  void unregisterDeviceFromBackend(uint32_t deviceHandle);

 private:
  struct Calls {
    uint32_t active = 0;
    bool freeing = false;
  };

  Calls* findCalls(uint32_t handle);

  BackendRegistry backends_;
  // A short lock, so that a line that is logged under it reaches the callback once it is let go.
  kivra::RankedMutex callsMutex_{kivra::LockRank::kLeaf, "a backend's calls"};
  kivra::RankedCondition callsEnded_;
  std::map<uint32_t, Calls> calls_;
};

// Counts as a running call on the backend while it lives.
//
//   const BackendCall call(bundle.backends, context->backendHandle);
//   if (call.status()) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
class [[nodiscard]] BackendCall {
 public:
  BackendCall(BackendLifecycleManager& backends, uint32_t handle)
      : backends_(backends), handle_(handle), status_(backends.acquireApiCall(handle)) {}
  BackendCall(const BackendCall&) = delete;
  BackendCall& operator=(const BackendCall&) = delete;
  ~BackendCall() {
    if (status_ == VREK_SUCCESS) backends_.releaseApiCall(handle_);
  }

  Status status() const { return status_; }

 private:
  BackendLifecycleManager& backends_;
  uint32_t handle_;
  Status status_;
};

}  // namespace vrek::daxel
