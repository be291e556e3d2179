// The registers of the performance-monitor unit. They keep what is written to them; no event is counted.
#pragma once

#include <cstdint>

enum : uint32_t {
  TUVRO_PMUCNT0 = 0,  // Counters 0 to 3.
  TUVRO_PMUCFG = 4,
  TUVRO_PMUEVTCFG = 5,
  TUVRO_PMUCNT4 = 6,  // Counters 4 to 7.
  TUVRO_PMUEVTCFG1 = 10,
  TUVRO_PMU_REGISTERS = 16,
};

extern "C" {

uint32_t tuvro_pmu_get(uint32_t reg);
void tuvro_pmu_set(uint32_t reg, uint32_t value);

// Instruction packets executed, at a nominal one in two cycles.
uint64_t velkor_packet_count();
}
