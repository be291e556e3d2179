/* Log levels and the log callback of the backend API. */
#pragma once

#include <stdarg.h>
#include <stdint.h>

typedef uint32_t VrekLog_Level_t;

enum {
  VREK_LOG_LEVEL_ERROR = 1,
  VREK_LOG_LEVEL_WARN = 2,
  VREK_LOG_LEVEL_INFO = 3,
  VREK_LOG_LEVEL_VERBOSE = 4,
  VREK_LOG_LEVEL_DEBUG = 5,
  VREK_LOG_LEVEL_MAX = 0x7FFFFFFF
};

/* Receives a message unformatted, on whichever thread logged it. A message is one line, and the library's formats end
 * in its newline; one that had to wait for the thread to let a lock go comes formatted, as "%s\n" and its text without
 * the newline. A line reaches the log of the call that wrote it, and the lines of the callback's own calls reach it
 * while it runs. Once logFree returns, the log's callback is called
 * no more and has no call under way on another thread. What the callback throws is dropped. */
typedef void (*VrekLog_Callback_t)(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args);
