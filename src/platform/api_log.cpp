#include "platform/api_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/debug_output.h"
#include "platform/log.h"
#include "platform/thread_state.h"
#include "sim/clock.h"

namespace vrek {
namespace {

// The log that this thread's calls have bound, which lasts as long as the thread (platform/thread_state.h).
struct Bound {
  SharedApiLog log;
};
SharedApiLog& boundHere() { return kivra::ThreadState<Bound>::here().log; }

// The verdict of the runtime line whose call of the graph runtime's callback is under way on this thread.
struct LineInHand {
  const char* format = nullptr;
  uint32_t admits = 0;
};
constinit thread_local LineInHand lineInHand;

// The level up to which the runtime line `format` reaches `log`: its verdict as it was written, taken once, or else the
// log's own level, for a call of the callback that no line of the runtime makes.
uint32_t admittedLevel(const char* format, const ApiLog& log) {
  if (format == nullptr || format != lineInHand.format) return log.level();
  return std::exchange(lineInHand, {}).admits;
}

// The log installed last, under a lock of its own, which is taken for a moment and around nothing else.
struct Installed {
  std::mutex mutex;
  SharedApiLog log = defaultLog();
};

Installed& installed() {
  static auto* const log = new Installed;
  return *log;
}

SharedApiLog installedLog() {
  Installed& current = installed();
  const std::lock_guard lock(current.mutex);
  return current.log;
}

// The line, judged, reaches the log that the thread has bound when it is handed over: at once, the call's; later, the
// one that the line kept.
void deliverLine(int level, uint64_t timestampNs, const char* format, va_list args) {
  kivra::deliver(
      format, args, currentLog()->callback() != nullptr,
      [level, timestampNs](const char* text, va_list textArgs) {
        currentLog()->write(level, timestampNs, text, textArgs);
      },
      [level](const char* text, va_list textArgs) { logDefaultOutput(level, text, textArgs); });
}

}  // namespace

// Never destroyed, since static destructors may log.
const SharedApiLog& defaultLog() {
  static const auto* const log = new SharedApiLog(std::make_shared<ApiLog>());
  return *log;
}

void ApiLog::write(int level, uint64_t timestampNs, const char* format, va_list args) {
  const bool called = callback_.call(
      [&](LogCallback callback) { callback(format, static_cast<VrekLog_Level_t>(level), timestampNs, args); });
  if (!called && (!retired_.load(std::memory_order_acquire) || level <= VREK_LOG_LEVEL_ERROR)) {
    logDefaultOutput(level, format, args);
  }
}

uint32_t ApiLog::admitted(uint32_t level) {
  kivra::admit_log_level(kivra::runtime_level_of(level));
  return level;
}

void ApiLog::retire() {
  retired_.store(true, std::memory_order_release);
  setCallback(nullptr);
  setLevel(VREK_LOG_LEVEL_ERROR);
}

RuntimeLineVerdict::RuntimeLineVerdict(const char* format, uint32_t admits)
    : outerFormat_(lineInHand.format), outerAdmits_(lineInHand.admits) {
  lineInHand = {format, admits};
}
RuntimeLineVerdict::~RuntimeLineVerdict() { lineInHand = {outerFormat_, outerAdmits_}; }

SharedApiLog currentLog() {
  const SharedApiLog& bound = boundHere();
  return bound ? bound : installedLog();
}
const ApiLog* boundLog() { return boundHere().get(); }

void installLog(SharedApiLog log) {
  Installed& current = installed();
  const std::lock_guard lock(current.mutex);
  std::swap(current.log, log);
}

BoundLog::BoundLog(SharedApiLog log) : outer_(std::exchange(boundHere(), std::move(log))) {}
BoundLog::~BoundLog() { boundHere() = std::move(outer_); }

void setCurrentLogCallback(LogCallback callback) {
  defaultLog()->setCallback(callback);
  installLog(defaultLog());
}
LogCallback getCurrentLogCallback() { return currentLog()->callback(); }

void setCurrentLogLevel(uint32_t level) {
  defaultLog()->setLevel(level);
  installLog(defaultLog());
}
uint32_t getCurrentLogLevel() {
  const SharedApiLog& bound = boundHere();
  return bound ? bound->level() : installedLog()->level();
}

void clearCurrentLogSettings() {
  resetDefaultLog();
  installLog(defaultLog());
}

void resetDefaultLog() {
  defaultLog()->setCallback(nullptr);
  defaultLog()->setLevel(VREK_LOG_LEVEL_ERROR);
}

void logPrintf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logVPrintf(level, format, args);
  va_end(args);
}

void logChecked(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliverLine(level, 0, format, args);
  va_end(args);
}

void logVPrintf(int level, const char* format, va_list args) {
  if (logEnabled(level)) deliverLine(level, 0, format, args);
}

void runtimeLineToCallLog(int32_t runtimeLevel, const char* format, va_list args) {
  const int level = kivra::api_level_of(runtimeLevel);
  // Lines that waited come here bound to the log that they kept.
  const SharedApiLog log = currentLog();
  if (static_cast<int64_t>(admittedLevel(format, *log)) >= level) log->write(level, 0, format, args);
}

void packageLogCallback(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args) {
  if (logEnabled(static_cast<int>(level))) deliverLine(static_cast<int>(level), timestamp, format, args);
}

void logDefaultOutput(int level, const char* format, va_list args) {
  char prefix[sizeof "[ffffffff] "];
  std::snprintf(prefix, sizeof prefix, "[%x] ", level);
  kivra::write_debug_output("VelkorLog", 33, prefix, format, args);
}

uint64_t getTimeUs() { return velkor_ticks_to_us(velkor_timer_ticks()); }

void logElapsedTimeMs(uint64_t now, uint64_t start, const char* label) {
  API_DEBUG("%s time: %" PRIu64 " (ms)\n\n", label, elapsedTimeUs(now, start) / 1000);
}

}  // namespace vrek
