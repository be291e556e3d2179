// The API layer's mutex, condition variable and signal.
//
// Each owns an object of the operating system. Once that is gone, an operation logs an error and answers a failure
// instead of touching it. Success is 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/lock_order.h"

struct tuvro_mutex_t;
struct tuvro_cond_t;
struct tuvro_signal_t;

namespace vrek {

constexpr uint32_t kUndefinedHandle = 0x7FFFFFFF;

// Not recursive. It works with std::lock_guard and std::unique_lock. The platform's mutex hands it over as every turn
// is (sim/hand_over.h): whoever asks when it is free has it, after a short spin if need be; but once a waiter has
// waited for the bound, it has the mutex before anybody who asks later.
class DspMutex {
 public:
  DspMutex();
  ~DspMutex();

  uint32_t lock();
  // 1 when it is held elsewhere.
  uint32_t tryLock();
  uint32_t unlock();
  uint32_t destroy();

  uint32_t checkHandle() const;
  tuvro_mutex_t* nativeHandle() const { return native_.get(); }

 private:
  std::unique_ptr<tuvro_mutex_t> native_;
};

// Ready for use once constructed; `init` makes it so again after `destroy`.
class DspCondVar {
 public:
  DspCondVar();
  ~DspCondVar();

  uint32_t init();
  uint32_t destroy();
  void releaseOsStorage();

  // The caller holds the mutex. A ranked wait for what `awaited` names, from the moment that it has to wait.
  template <typename Predicate>
  uint32_t wait(DspMutex& mutex, const kivra::lock_order::Entry& awaited, Predicate holds) {
    if (holds()) return 0;
    const kivra::lock_order::Waiting waiting(awaited, {&mutex});
    while (!holds()) {
      if (const uint32_t failure = waitOnce(mutex)) return failure;
    }
    return 0;
  }

  uint32_t signal();
  uint32_t broadcast();

 private:
  uint32_t waitOnce(DspMutex& mutex);
  uint32_t apply(void (*operation)(tuvro_cond_t*));
  uint32_t checkHandle() const;

  std::unique_ptr<tuvro_cond_t> native_;
};

// One event, which stays set until a wait takes it. Ready for use once constructed. Its failure is -1. Each take is a
// ranked wait for what `awaited` names: whoever sets the event.
class DspSignal {
 public:
  DspSignal();
  ~DspSignal();

  int init();
  void destroy();

  int set();
  // Waits for the event and takes it.
  int take(const kivra::lock_order::Entry& awaited);
  // 0 whether the event came or the time ran out.
  int takeWithin(const kivra::lock_order::Entry& awaited, uint32_t timeoutUs);

 private:
  int checkHandle() const;

  std::unique_ptr<tuvro_signal_t> native_;
};

}  // namespace vrek
