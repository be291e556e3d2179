// Where the threads of an execution meet around an exclusive kernel: none starts it before all have arrived, and none
// goes on before all have finished it.
#pragma once

#include <cstdint>

#include "platform/sync.h"

struct nn_exclusive_state {
 public:
  // Only while no thread waits.
  void init(uint32_t thread_count);

  // Throws before `init`.
  void arrive();
  void leave();

 private:
  uint32_t thread_count_ = 0;
  nn_barrier barrier_;
};
