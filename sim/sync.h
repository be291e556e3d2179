// The operating system's futexes, mutexes, condition variables and signals.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sim/blocking.h"
#include "sim/hand_over.h"

constexpr int TUVRO_ERROR_TIMED_OUT = 47;

// Handed over as sim/hand_over.h says: whoever asks for a free mutex has it, a running thread before one that sleeps; a
// thread that finds it taken spins for 2 µs (`sim::kSpinForACall`) before it sleeps, an unlock wakes a sleeper only
// when no other thread is awake to take the mutex, and a waiter that has waited the bound is handed it before anybody
// else.
struct alignas(64) tuvro_mutex_t {
  sim::HandOver hand_over;
  std::mutex queue;  // over the hand-over's waiters; neither a free mutex nor one that nobody waits for takes it
};

struct tuvro_cond_t {
  std::atomic<uint32_t> sequence;  // counts signals and broadcasts
};

// A set of 32 event bits, which stay set until they are cleared.
struct tuvro_signal_t {
  std::atomic<uint32_t> bits;
};

extern "C" {

// Sleeps if the word still holds `value`. It may wake for no reason.
VELKOR_BLOCKING void tuvro_futex_wait(std::atomic<uint32_t>* word, uint32_t value);
void tuvro_futex_wake(std::atomic<uint32_t>* word, int threads);

void tuvro_mutex_init(tuvro_mutex_t* mutex);
void tuvro_mutex_destroy(tuvro_mutex_t* mutex);
VELKOR_BLOCKING void tuvro_mutex_lock(tuvro_mutex_t* mutex);
// 0 once it holds the mutex, TUVRO_ERROR_TIMED_OUT if it could not have it within `timeout_us`.
VELKOR_BLOCKING int tuvro_mutex_lock_timed(tuvro_mutex_t* mutex, uint64_t timeout_us);
// 0 once it holds the mutex, 1 if another thread holds it.
int tuvro_mutex_try_lock(tuvro_mutex_t* mutex);
void tuvro_mutex_unlock(tuvro_mutex_t* mutex);

void tuvro_cond_init(tuvro_cond_t* condition);
void tuvro_cond_destroy(tuvro_cond_t* condition);
VELKOR_BLOCKING void tuvro_cond_wait(tuvro_cond_t* condition, tuvro_mutex_t* mutex);
void tuvro_cond_signal(tuvro_cond_t* condition);
void tuvro_cond_broadcast(tuvro_cond_t* condition);

void tuvro_signal_init(tuvro_signal_t* signal);
void tuvro_signal_destroy(tuvro_signal_t* signal);
void tuvro_signal_set(tuvro_signal_t* signal, uint32_t mask);
void tuvro_signal_clear(tuvro_signal_t* signal, uint32_t mask);
// Both wait for any bit of the mask, and report those of its bits that are set.
VELKOR_BLOCKING uint32_t tuvro_signal_wait(tuvro_signal_t* signal, uint32_t mask);
VELKOR_BLOCKING int tuvro_signal_wait_timed(tuvro_signal_t* signal, uint32_t mask, uint32_t* received,
                                            uint64_t timeout_us);
}
