#include "sim/pmu.h"

#include <array>
#include <atomic>

#include "sim/clock.h"

namespace {

constinit std::array<std::atomic<uint32_t>, TUVRO_PMU_REGISTERS> registers{};

}  // namespace

uint32_t tuvro_pmu_get(uint32_t reg) { return reg < registers.size() ? registers[reg].load() : 0; }

void tuvro_pmu_set(uint32_t reg, uint32_t value) {
  if (reg < registers.size()) registers[reg] = value;
}

uint64_t velkor_packet_count() { return velkor_cycle_count() / 2; }
