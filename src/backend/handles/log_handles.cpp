#include "backend/handles/log_handles.h"

namespace vrek::daxel {

std::shared_ptr<LogHandleRegistry::Record> LogHandleRegistry::find(uint32_t handle) const {
  auto record = records_.get(handle);
  return record && !record->closing ? record : nullptr;
}

Status LogHandleRegistry::deleteLogHandle(uint32_t handle, const std::function<void(uint32_t)>& detach) {
  std::shared_ptr<Record> record;
  {
    const std::lock_guard lock(operationMutex_);
    record = find(handle);
    if (!record) {
      return API_FAIL(VREK_LOG_ERROR_INVALID_ARGUMENT, "Unable to delete non-existent log handle %u\n", handle);
    }
    if (record->inUseCount != 0) {
      return API_FAIL(VREK_LOG_ERROR_INVALID_ARGUMENT, "Failed to delete in-use log handle %u\n", handle);
    }
    record->closing = true;
  }
  // Outside the lock, which is short: the detaching takes the locks of the objects that name the handle.
  if (detach) detach(handle);
  {
    const std::lock_guard lock(operationMutex_);
    // Only the free that marked it removes a record that is closing.
    if (!records_.remove(*record)) {
      return API_FAIL(VREK_LOG_ERROR_INVALID_ARGUMENT, "Log handle %u was removed by another free\n", handle);
    }
  }
  // Outside the lock too, since it waits for the calls of the callback that are under way, which may use the handles.
  record->log->retire();
  return VREK_SUCCESS;
}

bool LogHandleRegistry::isLogHandleValid(uint32_t handle) const {
  const std::lock_guard lock(operationMutex_);
  return find(handle) != nullptr;
}

std::optional<LogSettings> LogHandleRegistry::getLogSettings(uint32_t handle) const {
  const SharedApiLog log = getLog(handle);
  return log ? std::optional(LogSettings{log->callback(), log->level()}) : std::nullopt;
}

SharedApiLog LogHandleRegistry::getLog(uint32_t handle) const {
  const std::lock_guard lock(operationMutex_);
  const auto record = find(handle);
  return record ? record->log : nullptr;
}

bool LogHandleRegistry::setMaxLogLevel(uint32_t handle, VrekLog_Level_t level) {
  const std::lock_guard lock(operationMutex_);
  const auto record = find(handle);
  if (record) record->log->setLevel(level);
  return record != nullptr;
}

bool LogHandleRegistry::acquireUse(uint32_t handle) {
  const std::lock_guard lock(operationMutex_);
  const auto record = find(handle);
  if (record) ++record->inUseCount;
  return record != nullptr;
}

void LogHandleRegistry::releaseUse(uint32_t handle) {
  const std::lock_guard lock(operationMutex_);
  if (const auto record = records_.get(handle)) --record->inUseCount;
}

Status LoggerSetupTask::makeCurrent(uint32_t logHandle) {
  const std::lock_guard lock(mutex_);
  return logHandle == current_ ? VREK_SUCCESS : install(logHandle);
}

Status LoggerSetupTask::refresh(uint32_t logHandle) {
  const std::lock_guard lock(mutex_);
  return logHandle == current_ ? install(logHandle) : VREK_SUCCESS;
}

Status LoggerSetupTask::install(uint32_t logHandle) {
  if (std::exchange(current_, 0) != 0) terminateOpPackageLogging();
  // The new log takes the place of the old one at once, so that no line of the calls that name none meets the default
  // channel meanwhile. The default channel keeps its settings, which are the host's.
  const SharedApiLog log = handles.getLog(logHandle);
  installLog(log ? log : defaultLog());
  if (!log) return VREK_SUCCESS;
  current_ = logHandle;
  return initOpPackageLogging({log->callback() ? packageLogCallback : nullptr, log->level()});
}

Status LoggerSetupTask::initOpPackageLogging(LogSettings settings) {
  if (const Status status = router_.opPackageLogInitialize(settings.callback, settings.maxLevel)) {
    return API_FAIL(status, "Op packages log initialization failed\n");
  }
  if (const Status status = router_.opPackageLogSetLevel(settings.maxLevel)) {
    return API_FAIL(status, "Setting op packages log level failed\n");
  }
  return VREK_SUCCESS;
}

void LoggerSetupTask::terminateOpPackageLogging() {
  const Status status = router_.opPackageLogTerminate();
  if (status == VREK_OP_PACKAGE_ERROR_LIBRARY_NOT_INITIALIZED) {
    API_WARNING(
        "Attempted to terminate uninitialized op package logging likely due to multithreaded logging not being "
        "supported by op package lib\n");
  } else if (status) {
    API_ERROR("Op package logging termination failed\n");
  }
}

}  // namespace vrek::daxel
