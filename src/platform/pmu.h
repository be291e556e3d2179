// The configuration registers of the performance-monitor unit, which choose the event that each counter counts.
#pragma once

#include <cstdint>

#include "sim/pmu.h"

namespace kivra {

constexpr uint32_t kPmuCounters = 8;

// An event has 10 bits. Its low byte lies in pmuevtcfg, or in pmuevtcfg1 for the last four counters, and its two high
// bits lie in pmucfg.
struct PmuRegs {
  // Reads the registers.
  explicit PmuRegs(bool use_second_register);
  void write_regs() const;

  // -1 when there is no such counter.
  int get_event(uint32_t counter) const;
  // False when there is no such counter.
  bool set_event(uint32_t counter, uint32_t event);

  bool use_second_register;
  uint32_t pmucfg;
  uint32_t pmuevtcfg;
  uint32_t pmuevtcfg1;
};

}  // namespace kivra
