// Where the threads of an execution meet around an exclusive kernel: none starts it before all have arrived, and none
// goes on before all have finished it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/sync.h"

namespace kivra {

// Unwinds a thread that has given up waiting for the others. The kernel has not started, so the entry can run later.
struct ExclusiveWaitCancelled {};

}  // namespace kivra

struct nn_exclusive_state {
 public:
  // Only while no thread waits. `is_interrupted` tells when some threads may never arrive.
  void init(uint32_t thread_count, std::function<bool()> is_interrupted);

  // Throws ExclusiveWaitCancelled once interrupted, unless all have arrived; and an error before `init`.
  void arrive();
  void leave();

 private:
  uint32_t thread_count_ = 0;
  std::function<bool()> is_interrupted_;
  std::atomic<uint32_t> arrived_ = 0;
  nn_barrier finished_;
};
