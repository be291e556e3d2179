#include "sim/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "sim/clock.h"

namespace {

void futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout = nullptr) {
  syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

uint64_t microseconds_now() { return velkor_ticks_to_us(velkor_timer_ticks()); }

}  // namespace

void tuvro_futex_wait(std::atomic<uint32_t>* word, uint32_t value) { futex(word, FUTEX_WAIT_PRIVATE, value); }
void tuvro_futex_wake(std::atomic<uint32_t>* word, int threads) { futex(word, FUTEX_WAKE_PRIVATE, threads); }

namespace {

// A mutex's word: whether it is held; whether a thread that wants it is awake (it spins, or an unlock has woken it), so
// that an unlock need wake nobody; and above those bits, how many threads sleep on it.
enum tuvro_mutex_state : uint32_t { kLocked = 1, kAwake = 2, kSleeper = 4 };

// About as long as a short hold lasts. The mutex is also held for the length of a call, an execution say, and a thread
// that executes in a loop asks again a moment after it gave the mutex up: its waiters have gone to sleep by then, so it
// takes the mutex again while what the call uses is still in its core's cache, where a waiter that spun for longer
// would take it and fetch all of that from the other core.
constexpr uint64_t kLongestSpinUs = 2;

// Until `deadline` in microseconds of the clock (UINT64_MAX for ever). A thread that wakes on the word counts itself as
// the awake one that an unlock may have counted on, and gives that mark up as it takes the mutex, sleeps again or
// leaves; at worst the mark is given up twice, and a later unlock wakes a sleeper that it need not have woken.
int lock_until(tuvro_mutex_t* mutex, uint64_t deadline) {
  std::atomic<uint32_t>& state = mutex->state;
  bool awake = false;  // this thread may have set kAwake, or have been woken by an unlock that set it
  for (;;) {
    const uint64_t spin_end = std::min(deadline, microseconds_now() + kLongestSpinUs);
    for (int spins = 0;; ++spins) {
      uint32_t word = state.load(std::memory_order_relaxed);
      if ((word & kLocked) == 0) {
        const uint32_t taken = (word | kLocked) & (awake ? ~uint32_t{kAwake} : ~uint32_t{0});
        if (state.compare_exchange_weak(word, taken, std::memory_order_acquire, std::memory_order_relaxed)) return 0;
        continue;
      }
      if (!awake && (word & kAwake) == 0) {
        awake = state.compare_exchange_weak(word, word | kAwake, std::memory_order_relaxed);
        continue;
      }
      if (spins % 8 == 7 && microseconds_now() >= spin_end) break;
      velkor_relax();
    }

    uint32_t word = state.load(std::memory_order_relaxed);
    if ((word & kLocked) == 0) continue;
    const uint32_t asleep = (word + kSleeper) & (awake ? ~uint32_t{kAwake} : ~uint32_t{0});
    if (!state.compare_exchange_strong(word, asleep, std::memory_order_relaxed)) continue;
    const uint64_t now = microseconds_now();
    if (now < deadline) {
      const uint64_t left = deadline == UINT64_MAX ? 0 : deadline - now;
      const timespec sleep{.tv_sec = static_cast<time_t>(left / 1'000'000),
                           .tv_nsec = static_cast<long>(left % 1'000'000 * 1000)};
      futex(&state, FUTEX_WAIT_PRIVATE, asleep, deadline == UINT64_MAX ? nullptr : &sleep);
    }
    state.fetch_sub(kSleeper, std::memory_order_relaxed);
    awake = true;
    if (microseconds_now() >= deadline) {
      // It leaves as one awake would, so that what an unlock counted on it for is not lost.
      word = state.load(std::memory_order_relaxed);
      while ((word & kLocked) == 0 || (word & kAwake) != 0) {
        if ((word & kLocked) == 0) {
          if (state.compare_exchange_weak(word, (word | kLocked) & ~uint32_t{kAwake}, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return 0;
          }
        } else if (state.compare_exchange_weak(word, word & ~uint32_t{kAwake}, std::memory_order_relaxed)) {
          break;
        }
      }
      return TUVRO_ERROR_TIMED_OUT;
    }
  }
}

}  // namespace

void tuvro_mutex_init(tuvro_mutex_t* mutex) { mutex->state = 0; }
void tuvro_mutex_destroy(tuvro_mutex_t* mutex) { mutex->state = 0; }
void tuvro_mutex_lock(tuvro_mutex_t* mutex) { lock_until(mutex, UINT64_MAX); }

int tuvro_mutex_lock_timed(tuvro_mutex_t* mutex, uint64_t timeout_us) {
  const uint64_t now = microseconds_now();
  return lock_until(mutex, timeout_us >= UINT64_MAX - now ? UINT64_MAX : now + timeout_us);
}

int tuvro_mutex_try_lock(tuvro_mutex_t* mutex) {
  uint32_t word = mutex->state.load(std::memory_order_relaxed);
  while ((word & kLocked) == 0) {
    if (mutex->state.compare_exchange_weak(word, word | kLocked, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      return 0;
    }
  }
  return 1;
}

// Wakes a sleeper only when nobody is awake to take the mutex, nor has taken it already (then its own unlock will).
void tuvro_mutex_unlock(tuvro_mutex_t* mutex) {
  uint32_t word = mutex->state.fetch_sub(kLocked, std::memory_order_release) - kLocked;
  while (word >= kSleeper && (word & (kLocked | kAwake)) == 0) {
    if (mutex->state.compare_exchange_weak(word, word | kAwake, std::memory_order_relaxed)) {
      futex(&mutex->state, FUTEX_WAKE_PRIVATE, 1);
      return;
    }
  }
}

void tuvro_cond_init(tuvro_cond_t* condition) { condition->sequence = 0; }
void tuvro_cond_destroy(tuvro_cond_t* condition) { condition->sequence = 0; }

void tuvro_cond_signal(tuvro_cond_t* condition) {
  condition->sequence.fetch_add(1, std::memory_order_relaxed);
  futex(&condition->sequence, FUTEX_WAKE_PRIVATE, 1);
}

void tuvro_cond_broadcast(tuvro_cond_t* condition) {
  condition->sequence.fetch_add(1, std::memory_order_relaxed);
  futex(&condition->sequence, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// A signal between the mutex's unlock and the sleep changes the sequence, so the sleep ends at once.
void tuvro_cond_wait(tuvro_cond_t* condition, tuvro_mutex_t* mutex) {
  const uint32_t sequence = condition->sequence.load(std::memory_order_relaxed);
  tuvro_mutex_unlock(mutex);
  futex(&condition->sequence, FUTEX_WAIT_PRIVATE, sequence);
  tuvro_mutex_lock(mutex);
}

void tuvro_signal_init(tuvro_signal_t* signal) { signal->bits = 0; }
void tuvro_signal_destroy(tuvro_signal_t* signal) { signal->bits = 0; }
void tuvro_signal_clear(tuvro_signal_t* signal, uint32_t mask) { signal->bits &= ~mask; }

void tuvro_signal_set(tuvro_signal_t* signal, uint32_t mask) {
  signal->bits |= mask;
  tuvro_futex_wake(&signal->bits, INT_MAX);
}

uint32_t tuvro_signal_wait(tuvro_signal_t* signal, uint32_t mask) {
  uint32_t received = 0;
  tuvro_signal_wait_timed(signal, mask, &received, UINT64_MAX);
  return received;
}

int tuvro_signal_wait_timed(tuvro_signal_t* signal, uint32_t mask, uint32_t* received, uint64_t timeout_us) {
  constexpr uint64_t kLongestSleepUs = 3600'000'000;
  const uint64_t start = microseconds_now();
  for (;;) {
    const uint32_t bits = signal->bits;
    *received = bits & mask;
    if (*received != 0) return 0;

    const uint64_t elapsed = microseconds_now() - start;
    if (elapsed >= timeout_us) return TUVRO_ERROR_TIMED_OUT;
    const auto sleep_us = static_cast<long>(std::min(timeout_us - elapsed, kLongestSleepUs));
    const timespec sleep{.tv_sec = sleep_us / 1'000'000, .tv_nsec = sleep_us % 1'000'000 * 1000};
    futex(&signal->bits, FUTEX_WAIT_PRIVATE, bits, &sleep);
  }
}
