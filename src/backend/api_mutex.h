// The API layer's own lock.
//
// A log line that a thread writes while it holds one, of the API's log or of the graph runtime's, reaches the callback
// once the thread has let go of the last of them and of the runtime's short locks, so that the callback may call the
// API back, on the same object too. A wait on a `kivra::RankedCondition` with the lock held keeps them waiting as
// well.
//
// Unlike the runtime's short locks it is not ranked: it may be held across calls of the graph runtime, an execution
// say, whose own locks, turns and waits then rank above it.
#pragma once

#include <mutex>

#include "platform/dsp_sync.h"
#include "platform/lock_order.h"

namespace vrek {

// Not recursive. It works with std::lock_guard and std::unique_lock.
class ApiMutex {
 public:
  void lock() {
    mutex_.lock();
    kivra::lock_order::enter_deferring();
  }
  bool try_lock() {
    if (mutex_.tryLock() != 0) return false;
    kivra::lock_order::enter_deferring();
    return true;
  }
  // Whoever takes the mutex next may destroy this object, so nothing of it is read after the unlock.
  void unlock() {
    mutex_.unlock();
    kivra::lock_order::leave_deferring();
  }

  // For a condition variable's wait, which gives the lock up for its length but keeps the lines waiting.
  DspMutex& native() { return mutex_; }

 private:
  DspMutex mutex_;
};

}  // namespace vrek
