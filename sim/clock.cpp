/*
 * Builds the simulated timer, cycle counter, spin pauses and sleep on the host's steady clock and,
 * on x86-64, its own instructions.
 */
#include "sim/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr unsigned kPausesBetweenYields = 16;

uint64_t nanoseconds_now() {
  return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// 19.2 MHz is 12 ticks in 625 ns.
uint64_t velkor_timer_ticks() { return nanoseconds_now() * 12 / 625; }

// Counts time-stamp ticks on x86-64 but nanoseconds elsewhere, so the unit depends on the host.
uint64_t velkor_cycle_count() {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return nanoseconds_now();
#endif
}

void velkor_pause() {
  // Counted per thread, so each thread yields on its own 16th, 32nd and later such turns.
  thread_local unsigned pauses = 0;
  if (++pauses % kPausesBetweenYields == 0) {
    std::this_thread::yield();
    return;
  }
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

void velkor_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

int LIRPA_timer_sleep(uint64_t microseconds) {
  // Without the cap, a value above INT64_MAX would turn negative in the signed duration.
  std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(microseconds, INT64_MAX)));
  return 0;
}
