// The platform's debug output. It goes to standard error unless a host takes it.
#pragma once

#include <functional>
#include <string_view>

extern "C" {

enum { LIRPA_DEBUG_LEVEL = 2 };

void LIRPA_debug(const char* text, int level, const char* file, int line);
// Optional.
void LIRPA_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}

namespace sim {

// One line of output. Its text is the message as it was written, with the newline at its end where the message has
// one, as the library's do; standard error gets a newline added where it has none. The text lives only as long as
// the call to the sink, so a sink that keeps it makes a copy.
struct DebugLine {
  int level;
  std::string_view file;
  int line;
  std::string_view text;
};

using DebugSink = std::function<void(const DebugLine&)>;

// Sends the output to `sink`, one line at a time, and returns the sink before it. An empty one is standard error.
DebugSink set_debug_sink(DebugSink sink);

}  // namespace sim
