#include "platform/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdarg>
#include <iterator>
#include <string>

#include "platform/debug_output.h"
#include "platform/lock_order.h"
#include "platform/log_fmt.h"

namespace {

constinit std::atomic<velkor_log_callback_t> log_callback = nullptr;
constinit std::atomic<int> priority_level = VELKOR_LOG_ERROR;
// The level that the exported functions set last, which the runtime's log keeps while no backend has it.
constinit std::atomic<int> callers_level = VELKOR_LOG_ERROR;

void call_with_text(velkor_log_callback_t callback, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  callback(level, format, args);
  va_end(args);
}

__attribute__((format(printf, 2, 0))) void log_v(int level, const char* format, va_list args) {
  if (const velkor_log_callback_t callback = GetLogCallbackFunc()) {
    if (kivra::lock_order::must_defer()) {
      // The callback is the user's, and may call the library, which could need a lock that this thread holds or a wait
      // that it is in.
      kivra::lock_order::run_when_free([callback, level, text = kivra::lock_order::format_now(format, args)] {
        call_with_text(callback, level, "%s", text.c_str());
      });
    } else {
      callback(level, format, args);
    }
  } else {
    kivra::write_debug_output("log", 60, "", format, args);
  }
}

}  // namespace

int vrekdsp_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(level, format, args);
  va_end(args);
  return 0;
}

void kivra::log_checked(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(level, format, args);
  va_end(args);
}

void vrekdsp_log_fmt(int level, const char* source, int line, fmt::string_view format, fmt::format_args args) {
  fmt::basic_memory_buffer<char, 512> text;
  fmt::format_to(std::back_inserter(text), "{}:{}:", source, line);
  fmt::vformat_to(std::back_inserter(text), format, args);
  text.push_back('\0');
  vrekdsp_log(level, "%s", text.data());
}

void kivra::lend_log_level(int level) { priority_level.store(level, std::memory_order_relaxed); }
void kivra::return_log_level() { lend_log_level(callers_level.load(std::memory_order_relaxed)); }

void SetLogPriorityLevel(int level) {
  callers_level.store(level, std::memory_order_relaxed);
  kivra::lend_log_level(level);
}
int GetLogPriorityLevel() { return priority_level.load(std::memory_order_relaxed); }

void SetLogCallbackFunc(velkor_log_callback_t callback) { log_callback = callback; }
velkor_log_callback_t GetLogCallbackFunc() { return log_callback; }

void SetLogCallback(velkor_log_callback_t callback, int level) {
  SetLogCallbackFunc(callback);
  SetLogPriorityLevel(level);
}

void Brak_load_log_functions(void (**set_log_callback)(velkor_log_callback_t, int)) {
  *set_log_callback = SetLogCallback;
}
