#include "platform/sync.h"

#include <algorithm>

#include "sim/clock.h"
#include "sim/sync.h"

namespace {

constexpr uint32_t kArrivalsMask = 0xFFFF;
constexpr uint32_t kOneGeneration = 0x10000;

// A sleeper that is woken can lose its unit to a newcomer, so a few more are woken than there are units.
constexpr int kMinSemaphoreWakes = 4;

void sleep_for_one_unit(nn_sem& sem) {
  const kivra::lock_order::Waiting waiting(
      {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, &sem, "the units of a semaphore"});
  uint32_t seen = sem.word += nn_sem::kOneWaiter;
  for (;;) {
    if ((seen & nn_sem::kCountMask) == 0) {
      tuvro_futex_wait(&sem.word, seen);
      seen = sem.word;
    } else if (sem.word.compare_exchange_weak(seen, seen - nn_sem::kOneWaiter - 1)) {
      return;
    }
  }
}

}  // namespace

void nn_mutex_lock_fastpath(nn_mutex* mutex) {
  if (!mutex->try_lock()) nn_mutex_lock_slowpath(mutex);
}

void nn_mutex_lock_slowpath(nn_mutex* mutex) {
  while (mutex->word.exchange(nn_mutex::kContended) != nn_mutex::kFree) {
    tuvro_futex_wait(&mutex->word, nn_mutex::kContended);
  }
}

void nn_mutex_unlock_fastpath(nn_mutex* mutex) {
  uint32_t expected = nn_mutex::kLocked;
  if (!mutex->word.compare_exchange_strong(expected, nn_mutex::kFree)) nn_mutex_unlock_slowpath(mutex);
}

void nn_mutex_unlock_slowpath(nn_mutex* mutex) {
  if (mutex->word.exchange(nn_mutex::kFree) == nn_mutex::kContended) tuvro_futex_wake(&mutex->word, 1);
}

int nn_mutex_trylock_fastpath(nn_mutex* mutex) {
  uint32_t expected = nn_mutex::kFree;
  return mutex->word.compare_exchange_strong(expected, nn_mutex::kLocked) ? 0 : 1;
}

bool nn_sem::try_take(uint32_t units) {
  for (uint32_t seen = word; (seen & kCountMask) >= units;) {
    if (word.compare_exchange_weak(seen, seen - units)) return true;
  }
  return false;
}

// The addition tells whether anyone sleeps, so adding needs no path of its own for that.
void nn_sem_add_fastpath(nn_sem* sem, int units) {
  if (sem->word.fetch_add(units) >= nn_sem::kOneWaiter) {
    tuvro_futex_wake(&sem->word, std::max(units, kMinSemaphoreWakes));
  }
}

uint64_t nn_sem_add_fastpath_withret(nn_sem* sem, int units, uint64_t result) {
  nn_sem_add_fastpath(sem, units);
  return result;
}

int nn_sem_add_slowpath(nn_sem* sem, int units) {
  nn_sem_add_fastpath(sem, units);
  return 0;
}

void nn_sem_sub_fastpath(nn_sem* sem, int units) {
  if (!sem->try_take(units)) nn_sem_sub_slowpath(sem, units);
}

void nn_sem_sub_slowpath(nn_sem* sem, int units) {
  while (units > 0) {
    const int available = std::min<int>(units, sem->word & nn_sem::kCountMask);
    if (available == 0) {
      sleep_for_one_unit(*sem);
      --units;
    } else if (sem->try_take(available)) {
      units -= available;
    }
  }
}

int nn_barrier_wait(nn_barrier* barrier) {
  if (barrier == nullptr || barrier->shared == nullptr) return 1;
  std::atomic<uint32_t>& state = barrier->shared->state;
  const uint16_t participants = barrier->shared->participants;
  const bool spin = barrier->shared->spin;

  uint32_t seen = state;
  const uint32_t generation = seen & ~kArrivalsMask;
  const auto is_last = [&] { return (seen & kArrivalsMask) == 1; };
  while (!state.compare_exchange_weak(seen, is_last() ? generation + kOneGeneration + participants : seen - 1)) {
  }
  if (is_last()) {
    tuvro_futex_wake(&state, participants);
    return 0;
  }

  const kivra::lock_order::Waiting waiting(
      {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, barrier->shared, "the others at a barrier"});
  for (seen = state; (seen & ~kArrivalsMask) == generation; seen = state) {
    if (spin) {
      velkor_pause();
    } else {
      tuvro_futex_wait(&state, seen);
    }
  }
  return 0;
}

void kivra::Polling::pause() const { velkor_pause(); }
void kivra::Polling::nap() const { nn_os_cpu_powernap(); }
void kivra::Polling::sleep(uint64_t microseconds) const { LIRPA_timer_sleep(microseconds); }

void nn_os_cpu_powernap() {
  velkor_pause();
  velkor_pause();
}
