#include "platform/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdarg>
#include <iterator>
#include <string>

#include "platform/api_log.h"
#include "platform/debug_output.h"
#include "platform/log_delivery.h"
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

}  // namespace

// Only grows: a level that a log had once may be there still.
constinit std::atomic<int> kivra::detail::most_verbose_level = VELKOR_LOG_ERROR;

namespace {

// Whether a backend has lent the runtime its level: then a line that an API call writes follows the level of that
// call's log, and any other line the level lent last.
constinit std::atomic<bool> level_lent = false;

// Hands the line over with its verdict as it was written (vrek::RuntimeLineVerdict), which it carries while it waits.
__attribute__((format(printf, 3, 0))) void log_v(int level, uint32_t admits, const char* format, va_list args) {
  const auto plain = [](const char* text, va_list text_args) {
    kivra::write_debug_output("log", 60, "", text, text_args);
  };
  kivra::deliver(
      format, args, log_callback().get() != nullptr,
      [level, admits, plain](const char* text, va_list text_args) {
        const vrek::RuntimeLineVerdict verdict(text, admits);
        if (!log_callback().call([&](velkor_log_callback_t callback) { callback(level, text, text_args); })) {
          plain(text, text_args);
        }
      },
      plain);
}

}  // namespace

// Its caller tests the level against the runtime's, if at all; the log of the call takes the line up to its own level
// then.
int vrekdsp_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kivra::log_any_level_v(level, format, args);
  va_end(args);
  return 0;
}

void kivra::log_checked(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(level, vrek::RuntimeLineVerdict::kJudged, format, args);
  va_end(args);
}

void kivra::log_any_level_v(int level, const char* format, va_list args) {
  log_v(level, vrek::currentLog()->level(), format, args);
}

void vrekdsp_log_fmt(int level, const char* source, int line, fmt::string_view format, fmt::format_args args) {
  fmt::basic_memory_buffer<char, 512> text;
  fmt::format_to(std::back_inserter(text), "{}:{}:", source, line);
  fmt::vformat_to(std::back_inserter(text), format, args);
  text.push_back('\0');
  kivra::log_checked(level, "%s", text.data());
}

int kivra::runtime_level_of(uint32_t api_level) {
  if (api_level == VREK_LOG_LEVEL_ERROR) return VELKOR_LOG_ERROR;
  if (api_level == VREK_LOG_LEVEL_WARN) return VELKOR_LOG_WARNING;
  return api_level >= VREK_LOG_LEVEL_VERBOSE ? VELKOR_LOG_VERBOSE : VELKOR_LOG_INFO;
}

int kivra::api_level_of(int runtime_level) {
  switch (runtime_level) {
    case VELKOR_LOG_ERROR:
      return VREK_LOG_LEVEL_ERROR;
    case VELKOR_LOG_WARNING:
      return VREK_LOG_LEVEL_WARN;
    case VELKOR_LOG_VERBOSE:
      return VREK_LOG_LEVEL_VERBOSE;
    case VELKOR_LOG_DEBUG:
      return VREK_LOG_LEVEL_DEBUG;
    default:
      return VREK_LOG_LEVEL_INFO;
  }
}

void kivra::admit_log_level(int level) {
  int seen = detail::most_verbose_level.load(std::memory_order_relaxed);
  while (seen < level && !detail::most_verbose_level.compare_exchange_weak(seen, level, std::memory_order_relaxed)) {
  }
}

void kivra::lend_log_level(int level) {
  admit_log_level(level);
  priority_level.store(level, std::memory_order_relaxed);
  level_lent.store(true, std::memory_order_relaxed);
}
void kivra::return_log_level() {
  level_lent.store(false, std::memory_order_relaxed);
  priority_level.store(callers_level.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void SetLogPriorityLevel(int level) {
  kivra::admit_log_level(level);
  callers_level.store(level, std::memory_order_relaxed);
  priority_level.store(level, std::memory_order_relaxed);
}
int GetLogPriorityLevel() {
  if (level_lent.load(std::memory_order_relaxed)) {
    if (const vrek::ApiLog* call_log = vrek::boundLog()) return kivra::runtime_level_of(call_log->level());
  }
  return priority_level.load(std::memory_order_relaxed);
}

void SetLogCallbackFunc(velkor_log_callback_t callback) { log_callback().replace(callback); }
velkor_log_callback_t GetLogCallbackFunc() { return log_callback().get(); }

void SetLogCallback(velkor_log_callback_t callback, int level) {
  SetLogCallbackFunc(callback);
  SetLogPriorityLevel(level);
}

void Brak_load_log_functions(void (**set_log_callback)(velkor_log_callback_t, int)) {
  *set_log_callback = SetLogCallback;
}
