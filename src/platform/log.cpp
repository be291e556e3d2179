#include "platform/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdarg>
#include <iterator>
#include <string>

#include "platform/api_log.h"
#include "platform/debug_output.h"
#include "platform/lock_order.h"
#include "platform/log_callback.h"
#include "platform/log_fmt.h"

namespace {

// Never destroyed, since static destructors may log.
kivra::LogCallbackSlot<velkor_log_callback_t>& log_callback() {
  static auto* const slot = new kivra::LogCallbackSlot<velkor_log_callback_t>;
  return *slot;
}
constinit std::atomic<int> priority_level = VELKOR_LOG_ERROR;
// The level that the exported functions set last, which the runtime's log keeps while no backend has it.
constinit std::atomic<int> callers_level = VELKOR_LOG_ERROR;

__attribute__((format(printf, 2, 0))) void write_now(int level, const char* format, va_list args) {
  if (!log_callback().call([&](velkor_log_callback_t callback) { callback(level, format, args); })) {
    kivra::write_debug_output("log", 60, "", format, args);
  }
}

void write_text(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_now(level, format, args);
  va_end(args);
}

__attribute__((format(printf, 2, 0))) void log_v(int level, const char* format, va_list args) {
  if (log_callback().get() != nullptr && kivra::lock_order::must_defer()) {
    // The callback is the user's, and may call the library, which could need a lock that this thread holds or a wait
    // that it is in. The line stays its call's: where the callback is the router's, it reaches the log of the call that
    // wrote it.
    kivra::lock_order::run_when_free(
        [level, line = kivra::WaitingLine(format, args), call_log = vrek::currentLog()]() mutable {
          const vrek::BoundLog bound(std::move(call_log));
          write_text(level, line.format(), line.text());
        });
  } else {
    write_now(level, format, args);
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

void kivra::log_checked_v(int level, const char* format, va_list args) { log_v(level, format, args); }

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

void SetLogCallbackFunc(velkor_log_callback_t callback) { log_callback().replace(callback); }
velkor_log_callback_t GetLogCallbackFunc() { return log_callback().get(); }

void SetLogCallback(velkor_log_callback_t callback, int level) {
  SetLogCallbackFunc(callback);
  SetLogPriorityLevel(level);
}

void Brak_load_log_functions(void (**set_log_callback)(velkor_log_callback_t, int)) {
  *set_log_callback = SetLogCallback;
}
