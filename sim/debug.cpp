/*
 * Passes debug messages, one at a time under a mutex, to the installed sink or, where there is
 * none, to standard error. The printf-style entry point formats into a local buffer and then goes
 * through the plain one.
 */
#include "sim/debug.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "sim/immortal.h"

namespace sim {
namespace {

struct DebugOutput {
  std::mutex mutex;
  DebugSink sink;
};

}  // namespace

DebugSink set_debug_sink(DebugSink sink) {
  DebugOutput& output = immortal<DebugOutput>();
  const std::lock_guard lock(output.mutex);
  // Swapped under the lock that calls hold, so the old sink is not running once this returns.
  return std::exchange(output.sink, std::move(sink));
}

}  // namespace sim

void LIRPA_debug(const char* text, int level, const char* file, int line) {
  const sim::DebugLine entry{level, file, line, text};
  auto& output = sim::immortal<sim::DebugOutput>();
  const std::lock_guard lock(output.mutex);
  if (output.sink) {
    output.sink(entry);
  } else {
    std::fprintf(stderr, "%s%s", text, entry.text.ends_with('\n') ? "" : "\n");
  }
}

void LIRPA_debug_v2(int level, const char* file, int line, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Cuts a longer message to 2047 characters and a terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LIRPA_debug(text, level, file, line);
}
