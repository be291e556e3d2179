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

// Each thread holds by a number of its own. Every lock and unlock asks for it, so it lies in the threads' static
// storage, which a library's own thread-local storage reaches only through a call: one byte, which the room that the
// loader keeps for the libraries loaded later holds too.
uintptr_t this_thread() {
  alignas(2) static thread_local const char mark [[gnu::tls_model("initial-exec")]] = 0;
  return reinterpret_cast<uintptr_t>(&mark);
}

sim::HandOverRecord& mutex_waits() {
  static sim::HandOverRecord& record = *new sim::HandOverRecord("the platform's mutex");
  return record;
}

// Until `deadline`, Clock::time_point::max() for ever.
int lock_until(tuvro_mutex_t* mutex, sim::HandOver::Clock::time_point deadline) {
  std::unique_lock lock(mutex->queue);
  sim::HandOver::Hooks hooks;
  return mutex->hand_over.acquire(sim::AnyLock(lock), this_thread(), sim::kSpinForACall, deadline, hooks,
                                  &mutex_waits())
             ? 0
             : TUVRO_ERROR_TIMED_OUT;
}

}  // namespace

void tuvro_mutex_init(tuvro_mutex_t*) {}
void tuvro_mutex_destroy(tuvro_mutex_t*) {}

void tuvro_mutex_lock(tuvro_mutex_t* mutex) {
  if (mutex->hand_over.try_take(this_thread())) return;
  lock_until(mutex, sim::HandOver::Clock::time_point::max());
}

int tuvro_mutex_lock_timed(tuvro_mutex_t* mutex, uint64_t timeout_us) {
  if (mutex->hand_over.try_take(this_thread())) return 0;
  const auto now = sim::HandOver::Clock::now();
  const auto left = std::chrono::microseconds(std::min<uint64_t>(timeout_us, INT64_MAX / 1000));
  const bool forever = sim::HandOver::Clock::time_point::max() - now <= left;
  return lock_until(mutex, forever ? sim::HandOver::Clock::time_point::max() : now + left);
}

int tuvro_mutex_try_lock(tuvro_mutex_t* mutex) { return mutex->hand_over.try_take(this_thread()) ? 0 : 1; }

// Whoever has the mutex next may destroy it, so only the lock of its queue is touched after the hand-over, as that lock
// allows.
void tuvro_mutex_unlock(tuvro_mutex_t* mutex) {
  if (mutex->hand_over.try_give_back(this_thread())) return;
  sim::HandOver::Wakes wakes;
  {
    const std::lock_guard lock(mutex->queue);
    mutex->hand_over.release(wakes);
  }
  wakes.wake();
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
