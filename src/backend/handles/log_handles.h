// The clients' log handles, and the switch between them.
//
// Each API call binds its lines to the log of the handle that its subject was created with, for as long as it runs
// (platform/log_delivery.h). It installs that log for the calls that name no log, and it stays installed until a call
// needs another. A call whose handle names no live log binds and installs none.
#pragma once

#include <vrek/log.h>

#include <functional>
#include <optional>

#include "backend/handles/handle_map.h"
#include "backend/status.h"
#include "platform/api_log.h"
#include "platform/lock_order.h"

namespace vrek::daxel {

struct LogSettings {
  VrekLog_Callback_t callback = nullptr;
  VrekLog_Level_t maxLevel = VREK_LOG_LEVEL_ERROR;
};

class LogHandleRegistry {
 public:
  // 0 when the handles have run out.
  uint32_t createLogHandle(LogSettings settings) {
    return records_.add(Record{.log = std::make_shared<ApiLog>(settings.callback, settings.maxLevel)}).handle;
  }
  // Refuses a handle that a call is using. Otherwise no call finds the handle from then on, and `detach` is given it
  // while its number is still this log's, so that whatever it takes the number from cannot have been given it by
  // another log meanwhile; then the number is free. Once the call returns, the handle's callback is called no more:
  // lines that wait for it go to the debug output, errors alone.
  [[nodiscard]] Status deleteLogHandle(uint32_t handle, const std::function<void(uint32_t)>& detach = {});

  bool isLogHandleValid(uint32_t handle) const;
  std::optional<LogSettings> getLogSettings(uint32_t handle) const;
  // Empty for a handle that does not exist.
  SharedApiLog getLog(uint32_t handle) const;

  // These tell whether the handle exists.
  bool setMaxLogLevel(uint32_t handle, VrekLog_Level_t level);
  bool acquireUse(uint32_t handle);
  void releaseUse(uint32_t handle);

 private:
  struct Record;
  // A record that calls may find: one that is not being freed. The operation lock must be held.
  std::shared_ptr<Record> find(uint32_t handle) const;

  struct Record {
    static constexpr const char* kHandleKind = "log";
    uint32_t handle = 0;
    SharedApiLog log;
    uint32_t inUseCount = 0;
    bool closing = false;  // being freed: no call finds it, and its number is not yet free
  };

  // Also guards the records' contents. A short lock, so that a line that is logged under it reaches the callback once
  // it is let go, and the callback may use the handles.
  mutable kivra::RankedMutex operationMutex_{kivra::LockRank::kLeaf, "log handles"};
  HandleMap<Record> records_;
};

// What the switch needs of the router.
class OpPackageLogging {
 public:
  virtual Status opPackageLogInitialize(VrekLog_Callback_t callback, VrekLog_Level_t level) = 0;
  virtual Status opPackageLogSetLevel(VrekLog_Level_t level) = 0;
  virtual Status opPackageLogTerminate() = 0;

 protected:
  ~OpPackageLogging() = default;
};

class LoggerSetupTask {
 public:
  explicit LoggerSetupTask(OpPackageLogging& router) : router_(router) {}

  // Installs the handle's log; 0, or a handle that does not exist, selects the default channel. The op packages are
  // told its level, and get the library's own callback where it has one.
  Status makeCurrent(uint32_t logHandle);
  // Follows a change of the handle's level, or its deletion, if it is the current one.
  Status refresh(uint32_t logHandle);

  LogHandleRegistry handles;

 private:
  Status install(uint32_t logHandle);
  Status initOpPackageLogging(LogSettings settings);
  void terminateOpPackageLogging();

  OpPackageLogging& router_;
  ApiMutex mutex_;
  uint32_t current_ = 0;
};

// The log of a call's subject: a handle, 0 where the subject has none and takes the default channel, or nothing where
// the call's handle names no live object.
using SubjectLog = std::optional<uint32_t>;

// Makes a live log handle current, binds this thread's lines to its log, and keeps it from being freed while the scope
// lasts; then gives the thread back the log that it had, that of the call that made this one, say. A subject that has
// no log takes the default channel; one that names no live object, or no live log, changes nothing.
class [[nodiscard]] LogScope {
 public:
  LogScope(LoggerSetupTask& logger, SubjectLog logHandle) : use_(logger.handles, logHandle.value_or(0)) {
    if (!logHandle || (*logHandle != 0 && !use_.log)) return;
    bound_.emplace(use_.log ? use_.log : defaultLog());
    status_ = logger.makeCurrent(use_.handle);
  }
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  Status status() const { return status_; }

 private:
  // A use of the handle, given back however the scope ends, a throw from its constructor included.
  struct Use {
    Use(LogHandleRegistry& handles, uint32_t logHandle)
        : handles(handles), handle(handles.acquireUse(logHandle) ? logHandle : 0), log(handles.getLog(handle)) {}
    Use(const Use&) = delete;
    ~Use() {
      if (handle != 0) handles.releaseUse(handle);
    }
    LogHandleRegistry& handles;
    uint32_t handle;
    SharedApiLog log;  // empty where the handle names none
  };

  Use use_;
  std::optional<BoundLog> bound_;
  Status status_ = VREK_SUCCESS;
};

}  // namespace vrek::daxel
