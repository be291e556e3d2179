// Log lines of the graph runtime.
//
// A line starts with the source name and line number that identify its message. Both are data, since hosts match on
// them and they must not drift as the code moves:
//
//   KIVRA_ERROR("graph", 1461, "Graph does not have %d inputs\n", count);   // graph:1461::ERROR:Graph does not ...
//   KIVRA_WARNING("graph", 2600, "No ops to execute?\n");                   // graph:2600:WARNING:No ops to execute?
//   KIVRA_INFO("env", 232, "Closing environment: %p\n", env);               // env:232:Closing environment: 0x...
//
// Formats are checked at compile time, and arguments are evaluated only when the line is logged. `%s` arguments are
// quoted (platform/quoted_text.h), since so many of them come from outside.
#pragma once

#include <velkor/log.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>

#include "platform/quoted_text.h"

namespace kivra {

namespace detail {
extern std::atomic<int> most_verbose_level;
}  // namespace detail

// From now on, lines up to `level` may reach a log: the runtime's, or that of a call, has it.
void admit_log_level(int level);

// A line beyond every level that a log has had reaches none, which spares the look at the log of the call. Most lines
// that are written at all are.
inline bool log_enabled(int level) {
  return level <= VELKOR_LOG_ERROR ||
         (level <= detail::most_verbose_level.load(std::memory_order_relaxed) && GetLogPriorityLevel() >= level);
}

// vrekdsp_log for formats that were checked, and levels that log_enabled judged, where the line is written.
void log_checked(int level, const char* format, ...);
// vrekdsp_log for a format that was checked where the line is written, at any level that the runtime's may be: as with
// vrekdsp_log, the log of the call takes the line up to its own level then.
void log_any_level_v(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// While backends exist, the runtime's lines follow the level of the log of the call that writes them, and those that no
// call writes the level that a backend lent last. When the last backend goes, the level returns to what the exported
// functions set last, so that one backend's debug log does not outlive it.
void lend_log_level(int level);
void return_log_level();

// The runtime's level that stands for a level of the API's logs, and back.
int runtime_level_of(uint32_t api_level);
int api_level_of(int runtime_level);

}  // namespace kivra

// Logs the format as it stands, with no prefix.
#define KIVRA_LOG_RAW(level, format, ...)                                                                 \
  (::kivra::log_enabled(level) ? (void(sizeof(::kivra::check_format(format __VA_OPT__(, ) __VA_ARGS__))), \
                                  ::kivra::write_quoted<::kivra::plain_string_arguments(format)>(         \
                                      ::kivra::log_checked, level, format __VA_OPT__(, ) __VA_ARGS__))    \
                               : void())

// Logs "source:line:" and the message at any level.
#define KIVRA_LOG(level, source, line, format, ...) \
  KIVRA_LOG_RAW(level, "%s:%d:" format, source, static_cast<int>(line) __VA_OPT__(, ) __VA_ARGS__)

#define KIVRA_ERROR(source, line, ...) KIVRA_LOG(VELKOR_LOG_ERROR, source, line, ":ERROR:" __VA_ARGS__)
#define KIVRA_WARNING(source, line, ...) KIVRA_LOG(VELKOR_LOG_WARNING, source, line, "WARNING:" __VA_ARGS__)
#define KIVRA_INFO(source, line, ...) KIVRA_LOG(VELKOR_LOG_INFO, source, line, __VA_ARGS__)
#define KIVRA_VERBOSE(source, line, ...) KIVRA_LOG(VELKOR_LOG_VERBOSE, source, line, __VA_ARGS__)
#define KIVRA_DEBUG(source, line, ...) KIVRA_LOG(VELKOR_LOG_DEBUG, source, line, __VA_ARGS__)

// Logs an error and yields `result`: `return KIVRA_FAIL(-1, "graph", 1461, "...");`
#define KIVRA_FAIL(result, source, line, ...) (KIVRA_ERROR(source, line, __VA_ARGS__), (result))
