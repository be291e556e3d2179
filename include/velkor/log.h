/* The graph runtime's log: one printf-style call, a priority level and an optional callback, all process-wide. */
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VELKOR_LOG_ERROR = 0,
  VELKOR_LOG_WARNING = 1,
  VELKOR_LOG_INFO = 3,
  VELKOR_LOG_VERBOSE = 4,
  VELKOR_LOG_DEBUG = 11
};

/* Receives a message unformatted, on whichever thread logged it. A message is one line, and the library's formats end
 * in its newline; one that had to wait for the thread to let a lock go comes formatted, as "%s\n" and its text without
 * the newline, to the callback that is set when it is handed over. What the callback throws is dropped. */
typedef void (*velkor_log_callback_t)(int level, const char* format, va_list args);

/* Hands the message to the callback, or else to the platform's debug output. The caller tests the level. */
int vrekdsp_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void SetLogPriorityLevel(int level);
int GetLogPriorityLevel(void);
/* Once these return, the callback that they replaced is called no more and has no call under way on another thread,
 * as with velkor_nn_set_log_callback. */
void SetLogCallbackFunc(velkor_log_callback_t callback);
velkor_log_callback_t GetLogCallbackFunc(void);
void SetLogCallback(velkor_log_callback_t callback, int level);

/* Gives a loader the address of SetLogCallback. */
void Brak_load_log_functions(void (**set_log_callback)(velkor_log_callback_t, int));

#ifdef __cplusplus
}
#endif
