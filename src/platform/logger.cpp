/*
 * Makes loggers, keeps them in a process-wide registry and writes their lines. createLogger stores
 * the environment settings before it builds the logger, whose constructor reads them, and then
 * registers it for a handle. Logger::log tests a line's level, stamps it and sends it through
 * kivra::deliver to the logger's callback, which is the client's or one of the two here that
 * format into a fixed buffer. Settings, console start time and log file are shared, so a new
 * logger can redirect an earlier one's file lines.
 */
#include "platform/logger.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/log_delivery.h"
#include "platform/strings.h"

namespace vrek::log {
namespace {

constexpr char kEnvironmentPrefix[] = "TOLVANE_PELMORA_LOG";

// Constant initialization has these ready before any static constructor that makes a logger.
constinit EnvironmentSettings environment;
constinit std::atomic<uint64_t> consoleStartNs = 0;

// Guards logFile, so that no thread writes to a descriptor that another has closed; -1 means no
// file.
constinit std::mutex fileMutex;
constinit int logFile = -1;

// A logger's handle is its position, counted from 1.
struct Registry {
  // Never destroyed, since static destructors may log.
  static Registry& instance() {
    static auto* const registry = new Registry;
    return *registry;
  }

  std::mutex mutex;
  // Only grows, for erasing or reordering entries would make handles name other loggers.
  std::vector<std::shared_ptr<Logger>> loggers;
};

uint64_t nowNs() { return std::chrono::nanoseconds(std::chrono::system_clock::now().time_since_epoch()).count(); }

bool isLevel(int level) { return level >= VREK_LOG_LEVEL_ERROR && level <= VREK_LOG_LEVEL_DEBUG; }

const char* levelName(uint32_t level) {
  constexpr const char* kNames[] = {" ERROR ", "WARNING", "  INFO ", "VERBOSE", " DEBUG "};
  if (isLevel(level)) return kNames[level - VREK_LOG_LEVEL_ERROR];
  return level == VREK_LOG_LEVEL_MAX ? "UNKNOWN" : "";
}

void formatLine(std::span<char> line, const char* format, uint32_t level, uint64_t timestampNs, va_list args) {
  const double milliseconds = static_cast<double>(timestampNs) / 1e6;
  const size_t prefix = std::snprintf(line.data(), line.size(), "%8.1fms [%-7s] ", milliseconds, levelName(level));
  // With a time that fits its eight columns the prefix takes 21 characters, so a 512-byte line has
  // room for 490 of text; the rest is cut.
  std::vsnprintf(line.data() + prefix, line.size() - prefix, format, args);
}

std::optional<int> environmentLevel() {
  if (!environment.allowed) return std::nullopt;
  const EnvironmentValue setting = getEnvironmentValue(kEnvironmentPrefix, "log_level");
  const int level = setting.value.front() - '0';
  // Only the first character was read, so "3x" counts as 3. A level above maxLevel is ignored, not
  // lowered to it.
  if (setting.status != 0 || !isLevel(level) || level > environment.maxLevel) return std::nullopt;
  return level;
}

void replaceLogFile(int fd) {
  const std::lock_guard lock(fileMutex);
  if (const int previous = std::exchange(logFile, fd); previous >= 0) osClose(previous);
}

// Whether the environment names a file that exists or can be made. One that exists but cannot be written counts too.
bool openEnvironmentFile() {
  if (!environment.allowed) return false;
  const EnvironmentValue path = getEnvironmentValue(kEnvironmentPrefix, "output_location");
  if (path.status != 0) return false;
  const int fd = osOpen(path.value, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0 && !osStat(path.value)) return false;
  // A negative fd still closes the previous file, and fileLogCallback then drops its lines until
  // another file is opened.
  replaceLogFile(fd);
  return true;
}

}  // namespace

Logger::Logger(LogCallback callback, int level, Vrek_ErrorHandle_t* status)
    : callback_(callback), maxLevel_(environmentLevel().value_or(level)), startTimeNs_(nowNs()) {
  if (callback == nullptr) {
    consoleStartNs = startTimeNs_;
    callback_ = consoleLogCallback;
  }
  // Comes after the console default, so that the environment's file wins over both it and the
  // client's callback.
  if (openEnvironmentFile()) callback_ = fileLogCallback;
  // Judges the caller's level, even where the environment's has replaced it.
  if (status != nullptr) *status = isLevel(level) ? VREK_SUCCESS : VREK_LOG_ERROR_INVALID_ARGUMENT;
}

bool Logger::setLogLevel(int level) {
  level = environmentLevel().value_or(level);
  if (isLevel(level)) maxLevel_ = level;
  return isLevel(level);
}

namespace {

// The callback is the client's, and must not unwind through the library.
void callClient(LogCallback callback, uint32_t level, uint64_t timestampNs, const char* format, va_list args) {
  try {
    callback(format, level, timestampNs, args);
  } catch (...) {
  }
}

}  // namespace

void Logger::log(int level, const char* format, ...) const {
  if (level > maxLevel_) return;
  va_list args;
  va_start(args, format);
  // Taken here, so that a line that waits keeps the time at which it was written.
  const uint64_t timestampNs = nowNs() - startTimeNs_;
  // A logger always has a callback, and it is never replaced.
  const auto write = [callback = callback_, level, timestampNs](const char* text, va_list textArgs) {
    // Uses copies of the logger's values, so a waiting line does not need the logger to live on.
    callClient(callback, static_cast<uint32_t>(level), timestampNs, text, textArgs);
  };
  kivra::deliver(format, args, true, write, write);
  va_end(args);
}

EnvironmentSettings& environmentSettings() { return environment; }

void setEnvironmentSettings(bool allowed, int maxLevel) {
  environment.allowed = allowed;
  environment.maxLevel = maxLevel;
}

uint32_t createLogger(LogCallback callback, int level, Vrek_ErrorHandle_t* status, bool environmentAllowed,
                      int environmentMaxLevel) {
  setEnvironmentSettings(environmentAllowed, environmentMaxLevel);
  auto logger = std::make_shared<Logger>(callback, level, status);
  // Without a status to read, the logger is registered even if its level is invalid.
  return status != nullptr && *status != VREK_SUCCESS ? 0 : registerLogger(std::move(logger));
}

uint32_t registerLogger(std::shared_ptr<Logger> logger) {
  if (!logger) return 0;
  Registry& registry = Registry::instance();
  const std::lock_guard lock(registry.mutex);
  registry.loggers.push_back(std::move(logger));
  // The size after the push is the new handle: the first logger gets 1, and 0 stays free for
  // failure.
  return registry.loggers.size();
}

std::shared_ptr<Logger> getLogger(uint32_t handle) {
  Registry& registry = Registry::instance();
  const std::lock_guard lock(registry.mutex);
  // The pointer is copied under the lock, since a push_back on another thread may move the
  // vector's storage.
  return handle != 0 && handle <= registry.loggers.size() ? registry.loggers[handle - 1] : nullptr;
}

void consoleLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args) {
  char line[1024] = {};
  // A zero timestamp is replaced by the time since the latest console logger was made.
  formatLine(line, format, level, timestampNs != 0 ? timestampNs : nowNs() - consoleStartNs, args);
  std::puts(line);
}

void fileLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args) {
  char line[512] = {};
  formatLine(line, format, level, timestampNs, args);
  const std::lock_guard lock(fileMutex);
  if (logFile >= 0) osWrite(logFile, line, std::strlen(line));
}

void closeLogFile() { replaceLogFile(-1); }

}  // namespace vrek::log
