#include "platform/debug_output.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/log.h"
#include "sim/debug.h"
#include "sim/optional.h"

namespace kivra {

void write_debug_output(const char* file, int line, const char* prefix, const char* format, va_list args) {
  char message[1024] = {};
  std::vsnprintf(message, sizeof message, format, args);
  if (PLATFORM_OFFERS(LIRPA_debug_v2)) {
    LIRPA_debug_v2(LIRPA_DEBUG_LEVEL, file, line, "%s%s", prefix, message);
    return;
  }
  char short_line[256] = {};
  for (const char* piece : {prefix, static_cast<const char*>(message)}) {
    std::strncat(short_line, piece, sizeof short_line - 1 - std::strlen(short_line));
  }
  LIRPA_debug(short_line, LIRPA_DEBUG_LEVEL, file, line);
}

void print_debug_output(const char* file, const char* format, ...) {
  if (!log_enabled(VELKOR_LOG_DEBUG)) return;
  va_list args;
  va_start(args, format);
  write_debug_output(file, 0, "", format, args);
  va_end(args);
}

}  // namespace kivra
