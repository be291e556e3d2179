#include "platform/api_log.h"

#include <atomic>
#include <cstdio>

#include "platform/debug_output.h"
#include "platform/lock_order.h"
#include "sim/clock.h"

namespace vrek {
namespace {

constinit std::atomic<LogCallback> currentCallback = nullptr;
constinit std::atomic<uint32_t> currentLevel = VREK_LOG_LEVEL_ERROR;

void callWithText(LogCallback callback, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  callback(format, level, 0, args);
  va_end(args);
}

}  // namespace

void setCurrentLogCallback(LogCallback callback) { currentCallback = callback; }
LogCallback getCurrentLogCallback() { return currentCallback; }
void setCurrentLogLevel(uint32_t level) { currentLevel = level; }
uint32_t getCurrentLogLevel() { return currentLevel; }

void clearCurrentLogSettings() {
  setCurrentLogCallback(nullptr);
  setCurrentLogLevel(VREK_LOG_LEVEL_ERROR);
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
  logVPrintf(level, format, args);
  va_end(args);
}

void logVPrintf(int level, const char* format, va_list args) {
  if (!logEnabled(level)) return;
  if (const LogCallback callback = getCurrentLogCallback()) {
    if (kivra::lock_order::must_defer()) {
      // The callback is the user's, and may call the library, which could need a lock that this thread holds or a wait
      // that it is in.
      kivra::lock_order::run_when_free([callback, level, text = kivra::lock_order::format_now(format, args)] {
        callWithText(callback, level, "%s", text.c_str());
      });
    } else {
      callback(format, level, 0, args);
    }
  } else {
    logDefaultOutput(level, format, args);
  }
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
