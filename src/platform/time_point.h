// Time stamps, in microseconds and in processor cycles.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace kivra {

// The moment of its construction.
struct TimePoint {
  uint64_t usec_after(const TimePoint& earlier) const { return usec > earlier.usec ? usec - earlier.usec : 0; }

  uint64_t usec = velkor_ticks_to_us(velkor_timer_ticks());
};

// The cycle counts at the two ends of a stretch of work; both stay 0 unless it was started.
struct PcyclePoint {
  explicit PcyclePoint(bool start) : start_cycles(start ? velkor_cycle_count() : 0) {}

  void stop() {
    if (start_cycles != 0) stop_cycles = velkor_cycle_count();
  }

  uint64_t start_cycles;
  uint64_t stop_cycles = 0;
};

}  // namespace kivra
