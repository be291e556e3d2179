// Log lines of the API layer, and the process-wide settings that filter and route them.
//
//   API_ERROR("Invalid Queue passed to %s\n", name);   // " <E> Invalid Queue passed to ..."
//
// The macros supply the level's " <E> " mark. Formats are checked at compile time, and arguments are evaluated only
// when the line is logged. `%s` arguments are quoted (platform/quoted_text.h), since so many of them come from outside.
#pragma once

#include <vrek/log.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "platform/log_delivery.h"
#include "platform/quoted_text.h"

namespace vrek {

using LogCallback = VrekLog_Callback_t;

// One log of the API layer: a callback, or none for the platform's debug output, and the level up to which lines reach
// it. Its lines take the road of platform/log_delivery.h.
class ApiLog {
 public:
  explicit ApiLog(LogCallback callback = nullptr, uint32_t level = VREK_LOG_LEVEL_ERROR)
      : callback_(callback), level_(admitted(level)) {}
  ApiLog(const ApiLog&) = delete;

  LogCallback callback() const { return callback_.get(); }
  // Once it returns, the callback that it replaced is called no more (platform/log_delivery.h).
  void setCallback(LogCallback callback) { callback_.replace(callback); }
  uint32_t level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(uint32_t level) { level_.store(admitted(level), std::memory_order_relaxed); }
  // What a free does to the log. Once it returns, the callback is called no more, and the lines that still come,
  // those that waited among them, go to the debug output if they are errors, and nowhere otherwise.
  void retire();

  // Hands the line to the callback at once, or to the debug output.
  void write(int level, uint64_t timestampNs, const char* format, va_list args) __attribute__((format(printf, 4, 0)));

 private:
  // `level`, once the runtime's lines know that a log may admit it.
  static uint32_t admitted(uint32_t level);

  kivra::LogCallbackSlot<LogCallback> callback_;
  std::atomic<uint32_t> level_;
  std::atomic<bool> retired_ = false;
};
using SharedApiLog = std::shared_ptr<ApiLog>;

// The log that this thread's lines reach: that of the call that runs on it, or else the one installed last.
SharedApiLog currentLog();
// The log that a call has bound on this thread, or null.
const ApiLog* boundLog();
// The log of the calls that name none, and of the threads that run no call, from now on.
void installLog(SharedApiLog log);
// The default channel: the process's own log, which the calls whose handle leads to no log use too.
const SharedApiLog& defaultLog();

// Binds this thread's lines to a log for as long as it lives, and then gives back the binding before it.
class [[nodiscard]] BoundLog {
 public:
  explicit BoundLog(SharedApiLog log);
  BoundLog(const BoundLog&) = delete;
  BoundLog& operator=(const BoundLog&) = delete;
  ~BoundLog();

 private:
  SharedApiLog outer_;
};

// The verdict on a graph runtime line as it was written, which the line carries to the graph runtime's callback, at
// once or after it has waited: the level of the API's logs up to which the callback hands it to its log. A line that
// the runtime judged as it was written (its macros' lines) has `kJudged`, and nothing compares it again; one whose
// writer tests the level itself (vrekdsp_log's) has the level that its log had then. It holds, for as long as it lives,
// for the one call of the callback that is given `format`: a line that the callback writes in turn carries its own.
class [[nodiscard]] RuntimeLineVerdict {
 public:
  static constexpr uint32_t kJudged = UINT32_MAX;

  RuntimeLineVerdict(const char* format, uint32_t admits);
  RuntimeLineVerdict(const RuntimeLineVerdict&) = delete;
  RuntimeLineVerdict& operator=(const RuntimeLineVerdict&) = delete;
  ~RuntimeLineVerdict();

 private:
  const char* outerFormat_;
  uint32_t outerAdmits_;
};

// The default channel's settings, which these install; a log that a call installs later takes its place until they are
// called again.
void setCurrentLogCallback(LogCallback callback);
LogCallback getCurrentLogCallback();
void setCurrentLogLevel(uint32_t level);
uint32_t getCurrentLogLevel();
// Back to errors only, written to the platform's debug output.
void clearCurrentLogSettings();
// The same, but it leaves the log that is installed.
void resetDefaultLog();

// The one judgement of an API line, as it is written, against the level that its log has then; a level is unsigned, so
// one from 2^31 up admits every line.
inline bool logEnabled(int level) { return static_cast<int64_t>(level) <= static_cast<int64_t>(getCurrentLogLevel()); }

// Judge the line by its level, then hand it to the callback or to the default output. They add no mark.
void logPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logVPrintf(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void logDefaultOutput(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// The graph runtime's callback while backends exist: it hands a runtime line to the log of the call that writes it, by
// the line's verdict as it was written (RuntimeLineVerdict), or, for a line that carries none, up to that log's level.
void runtimeLineToCallLog(int32_t runtimeLevel, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// The callback that op packages log through: their lines take the road of the library's own, to the log of the call
// that writes them, up to its level.
void packageLogCallback(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args);
// logPrintf for formats that were checked, and lines that were judged (logEnabled), where the line is written.
void logChecked(int level, const char* format, ...);

// Time stamps are microseconds of the platform's free-running timer.
uint64_t getTimeUs();
constexpr uint64_t elapsedTimeUs(uint64_t end, uint64_t start) { return end > start ? end - start : 0; }
void logElapsedTimeMs(uint64_t now, uint64_t start, const char* label);

}  // namespace vrek

// Logs the format as it stands, with no mark.
#define API_LOG_RAW(level, format, ...)                                                                 \
  (::vrek::logEnabled(level) ? (void(sizeof(::kivra::check_format(format __VA_OPT__(, ) __VA_ARGS__))), \
                                ::kivra::write_quoted<::kivra::plain_string_arguments(format)>(         \
                                    ::vrek::logChecked, level, format __VA_OPT__(, ) __VA_ARGS__))      \
                             : void())

#define API_ERROR(...) API_LOG_RAW(VREK_LOG_LEVEL_ERROR, " <E> " __VA_ARGS__)
#define API_WARNING(...) API_LOG_RAW(VREK_LOG_LEVEL_WARN, " <W> " __VA_ARGS__)
#define API_INFO(...) API_LOG_RAW(VREK_LOG_LEVEL_INFO, " <I> " __VA_ARGS__)
#define API_VERBOSE(...) API_LOG_RAW(VREK_LOG_LEVEL_VERBOSE, " <V> " __VA_ARGS__)
#define API_DEBUG(...) API_LOG_RAW(VREK_LOG_LEVEL_DEBUG, " <D> " __VA_ARGS__)

// Logs an error and yields `result`: `return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "...");`
#define API_FAIL(result, ...) (API_ERROR(__VA_ARGS__), (result))
