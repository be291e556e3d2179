// Logger objects, the logging of the model-container code. Each has its own callback, level and start time.
//
// Where its creator allows it, the environment overrides a logger: TOLVANE_PELMORA_LOG_log_level sets its level and
// TOLVANE_PELMORA_LOG_output_location sends its lines to a file.
#pragma once

#include <vrek/error.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/api_log.h"

namespace vrek::log {

class Logger {
 public:
  // Without a callback it writes to standard output. The status, which may be null, tells whether the level is valid.
  Logger(LogCallback callback, int level, Vrek_ErrorHandle_t* status);

  // False for a level that does not exist, unless the environment's overrides it.
  bool setLogLevel(int level);
  int maxLevel() const { return maxLevel_; }
  LogCallback callback() const { return callback_; }

  // The callback gets the nanoseconds since the logger was made.
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  LogCallback callback_;
  std::atomic<int> maxLevel_;
  uint64_t startTimeNs_;
};

// Whether the environment may override loggers, and the highest level that it may set. Both are process-wide.
struct EnvironmentSettings {
  std::atomic<bool> allowed = false;
  std::atomic<int> maxLevel = VREK_LOG_LEVEL_DEBUG;
};

EnvironmentSettings& environmentSettings();
void setEnvironmentSettings(bool allowed, int maxLevel);

// Answers the handle of a new logger, which lives until exit, or 0 when it stores a failure in the status.
uint32_t createLogger(LogCallback callback, int level, Vrek_ErrorHandle_t* status, bool environmentAllowed = true,
                      int environmentMaxLevel = VREK_LOG_LEVEL_DEBUG);
// An empty pointer is not registered, and gets the handle 0.
uint32_t registerLogger(std::shared_ptr<Logger> logger);
// Empty for an unknown handle.
std::shared_ptr<Logger> getLogger(uint32_t handle);

void consoleLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args);
// All loggers share the one file.
void fileLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args);
void closeLogFile();

}  // namespace vrek::log
