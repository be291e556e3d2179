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

void tuvro_mutex_init(tuvro_mutex_t* mutex) { pthread_mutex_init(&mutex->native, nullptr); }
void tuvro_mutex_destroy(tuvro_mutex_t* mutex) { pthread_mutex_destroy(&mutex->native); }
void tuvro_mutex_lock(tuvro_mutex_t* mutex) { pthread_mutex_lock(&mutex->native); }
// On the realtime clock, which the sanitizers' interceptors know: a jump of the clock only makes one wait shorter or
// longer, and the caller's bound is a matter of fairness, not of correctness.
int tuvro_mutex_lock_timed(tuvro_mutex_t* mutex, uint64_t timeout_us) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const uint64_t nanoseconds = static_cast<uint64_t>(until.tv_nsec) + timeout_us % 1'000'000 * 1000;
  until.tv_sec +=
      static_cast<time_t>(std::min<uint64_t>(timeout_us / 1'000'000 + nanoseconds / 1'000'000'000, INT32_MAX));
  until.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  return pthread_mutex_timedlock(&mutex->native, &until) == 0 ? 0 : TUVRO_ERROR_TIMED_OUT;
}

int tuvro_mutex_try_lock(tuvro_mutex_t* mutex) { return pthread_mutex_trylock(&mutex->native); }
void tuvro_mutex_unlock(tuvro_mutex_t* mutex) { pthread_mutex_unlock(&mutex->native); }

void tuvro_cond_init(tuvro_cond_t* condition) { pthread_cond_init(&condition->native, nullptr); }
void tuvro_cond_destroy(tuvro_cond_t* condition) { pthread_cond_destroy(&condition->native); }
void tuvro_cond_signal(tuvro_cond_t* condition) { pthread_cond_signal(&condition->native); }
void tuvro_cond_broadcast(tuvro_cond_t* condition) { pthread_cond_broadcast(&condition->native); }

void tuvro_cond_wait(tuvro_cond_t* condition, tuvro_mutex_t* mutex) {
  pthread_cond_wait(&condition->native, &mutex->native);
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
