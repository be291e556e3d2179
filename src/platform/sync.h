// The graph runtime's mutex, semaphore and barrier. Each is one word, and enters the operating system only to sleep
// or to wake a sleeper.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "platform/lock_order.h"
#include "sim/blocking.h"

// Not recursive, and any thread may unlock it. It works with std::lock_guard.
struct nn_mutex {
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;

  void lock();
  bool try_lock();
  void unlock();

  std::atomic<uint32_t> word = kFree;
};

// The low half of the word counts the units, the high half the threads that sleep.
struct nn_sem {
  static constexpr uint32_t kCountMask = 0xFFFF;
  static constexpr uint32_t kOneWaiter = 0x10000;

  // Takes all of the units, or none.
  bool try_take(uint32_t units);

  std::atomic<uint32_t> word = 0;
};

// Reusable. The low half of the state counts those still to arrive, the high half is the generation.
struct nn_barrier {
  explicit constexpr nn_barrier(uint16_t participants = 1, bool spin = false)
      : state(participants), participants(participants), spin(spin) {}

  // Only while nobody waits.
  void reset(uint16_t count) {
    state = count;
    participants = count;
  }

  std::atomic<uint32_t> state;
  uint16_t participants;
  bool spin;                  // Poll instead of sleeping.
  nn_barrier* shared = this;  // The record in use, which several barriers may have in common.
};

extern "C" {

void nn_mutex_lock_fastpath(nn_mutex* mutex);
void nn_mutex_lock_slowpath(nn_mutex* mutex);
void nn_mutex_unlock_fastpath(nn_mutex* mutex);
void nn_mutex_unlock_slowpath(nn_mutex* mutex);
// 0 when it took the mutex, else 1.
int nn_mutex_trylock_fastpath(nn_mutex* mutex);

void nn_sem_add_fastpath(nn_sem* sem, int units);
uint64_t nn_sem_add_fastpath_withret(nn_sem* sem, int units, uint64_t result);
int nn_sem_add_slowpath(nn_sem* sem, int units);
// Takes units as they come, until it has them all.
void nn_sem_sub_fastpath(nn_sem* sem, int units);
void nn_sem_sub_slowpath(nn_sem* sem, int units);

// 0 once all have arrived; 1 at once when there is no barrier.
int nn_barrier_wait(nn_barrier* barrier);

// One turn of a polling loop; only a `Polling` takes it.
VELKOR_BLOCKING void nn_os_cpu_powernap();
}

inline void nn_mutex::lock() { nn_mutex_lock_fastpath(this); }
inline bool nn_mutex::try_lock() { return nn_mutex_trylock_fastpath(this) == 0; }
inline void nn_mutex::unlock() { nn_mutex_unlock_fastpath(this); }

namespace kivra {

// Held from a cached acquisition of a VTCM context to its release, which may come from another thread.
using VtcmCtxMutex = nn_mutex;

// A poll is a ranked wait for what it names, for as long as this lives; each turn of its loop takes `pause` (one pause
// of the core), `nap` (a little longer) or `sleep`.
class Polling {
 public:
  explicit Polling(const lock_order::Entry& awaited, std::initializer_list<const void*> beside = {})
      : waiting_(awaited, beside) {}

  void pause() const;
  void nap() const;
  void sleep(uint64_t microseconds) const;

 private:
  lock_order::Waiting waiting_;
};

}  // namespace kivra
