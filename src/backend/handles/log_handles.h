// The clients' log handles, and the switch between them.
//
// Each API call binds its lines to the log of the handle that its subject was created with, for as long as it runs,
// wherever its lines wait. It installs that log for the op packages too, and for the calls that name no log, and it
// stays installed until a call needs another.
#pragma once

#include <vrek/log.h>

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
    return records_.add(Record{std::make_shared<ApiLog>(settings.callback, settings.maxLevel)}).handle;
  }
  // Refuses a handle that a call is using. Once it returns, the handle's callback is called no more: lines that wait
  // for it go to the debug output, errors alone.
  Status deleteLogHandle(uint32_t handle);

  bool isLogHandleValid(uint32_t handle) const { return records_.contains(handle); }
  std::optional<LogSettings> getLogSettings(uint32_t handle) const;
  // Empty for a handle that does not exist.
  SharedApiLog getLog(uint32_t handle) const;

  // These tell whether the handle exists.
  bool setMaxLogLevel(uint32_t handle, VrekLog_Level_t level);
  bool acquireUse(uint32_t handle);
  void releaseUse(uint32_t handle);

 private:
  struct Record {
    SharedApiLog log;
    uint32_t inUseCount = 0;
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

  // Installs the handle's log; 0, or a handle that does not exist, selects the default channel.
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

// Makes a log handle current, binds this thread's lines to its log, and keeps it from being freed while the scope
// lasts; then gives the thread back the log that it had, that of the call that made this one, say.
class [[nodiscard]] LogScope {
 public:
  LogScope(LoggerSetupTask& logger, uint32_t logHandle)
      : handles_(logger.handles),
        held_(handles_.acquireUse(logHandle) ? logHandle : 0),
        bound_(held_ != 0 ? handles_.getLog(held_) : defaultLog()),
        status_(logger.makeCurrent(held_)) {}
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;
  ~LogScope() { handles_.releaseUse(held_); }

  Status status() const { return status_; }

 private:
  LogHandleRegistry& handles_;
  uint32_t held_;
  BoundLog bound_;
  Status status_;
};

}  // namespace vrek::daxel
