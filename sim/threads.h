// The operating system's threads. They are real; a supplied stack is ignored and a priority is only recorded.
#pragma once

#include <cstdint>

#include "sim/blocking.h"

using tuvro_thread_t = uint32_t;  // Never 0.

constexpr int TUVRO_ERROR_FATAL = -1;
constexpr int TUVRO_ERROR_NO_THREAD = 30;
constexpr uint16_t TUVRO_DEFAULT_PRIORITY = 254;  // 1 is the most urgent.

struct tuvro_thread_attr_t {
  char name[16] = {};
  uint16_t priority = TUVRO_DEFAULT_PRIORITY;
  uint32_t stack_size = 0;
  void* stack = nullptr;
};

// Unwinds the stack of a thread that calls tuvro_thread_exit. A handler of all exceptions must let it pass.
struct tuvro_thread_unwind {
  int status;
};

extern "C" {

int tuvro_thread_create(tuvro_thread_t* thread, const tuvro_thread_attr_t* attributes, void (*entry)(void*),
                        void* argument);
// The status may be null.
VELKOR_BLOCKING int tuvro_thread_join(tuvro_thread_t thread, int* status);
[[noreturn]] void tuvro_thread_exit(int status);

// Threads that the operating system did not create get an id and the default priority when they first ask.
tuvro_thread_t tuvro_thread_get_id();
int tuvro_thread_get_priority(tuvro_thread_t thread);
int tuvro_thread_set_priority(tuvro_thread_t thread, uint16_t priority);
}

namespace sim {

// The threads that were created and not yet joined, by the start of their names.
int count_threads(const char* name_prefix);

}  // namespace sim
