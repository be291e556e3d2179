/*
 * Edits the event selection of the counters in copies of the configuration registers. The
 * constructor reads the registers, set_event changes only the copies, and nothing reaches the
 * hardware until write_regs stores them.
 */
#include "platform/pmu.h"

#include "platform/log.h"

namespace kivra {
namespace {

constexpr char kSource[] = "pmu_regs";
constexpr uint32_t kCountersPerRegister = 4;

// The index-th of the equally wide fields of a register.
struct Field {
  uint32_t width;
  uint32_t index;

  uint32_t mask() const { return (1u << width) - 1; }
  uint32_t get(uint32_t reg) const { return reg >> (index * width) & mask(); }
  // The XOR flips just the bits that differ, leaving neighbouring fields alone. Putting 0x56 in
  // byte 1 of 0x1234 gives 0x12 ^ 0x56 = 0x44, and 0x1234 ^ 0x4400 = 0x5634.
  void set(uint32_t& reg, uint32_t value) const { reg ^= (get(reg) ^ (value & mask())) << (index * width); }
};

Field low_byte_field(uint32_t counter) { return {.width = 8, .index = counter % kCountersPerRegister}; }
Field high_bits_field(uint32_t counter) { return {.width = 2, .index = counter}; }

}  // namespace

PmuRegs::PmuRegs(bool use_second_register)
    : use_second_register(use_second_register),
      pmucfg(tuvro_pmu_get(TUVRO_PMUCFG)),
      pmuevtcfg(tuvro_pmu_get(TUVRO_PMUEVTCFG)),
      pmuevtcfg1(use_second_register ? tuvro_pmu_get(TUVRO_PMUEVTCFG1) : 0) {
  KIVRA_INFO(kSource, 32, "PmuRegs::constr: pmucfg: %08x, pmuevtcfg: %08x, pmuevtcfg1: %08x\n", pmucfg, pmuevtcfg,
             pmuevtcfg1);
}

void PmuRegs::write_regs() const {
  KIVRA_INFO(kSource, 38, "PmuRegs::write_regs: pmucfg: %08x, pmuevtcfg: %08x, pmuevtcfg1: %08x\n", pmucfg, pmuevtcfg,
             pmuevtcfg1);
  tuvro_pmu_set(TUVRO_PMUCFG, pmucfg);
  tuvro_pmu_set(TUVRO_PMUEVTCFG, pmuevtcfg);
  // When the second register is not used, its copy started as 0 rather than as a value read from
  // it, so it is not written back.
  if (use_second_register) tuvro_pmu_set(TUVRO_PMUEVTCFG1, pmuevtcfg1);
}

int PmuRegs::get_event(uint32_t counter) const {
  if (counter >= kPmuCounters) return -1;
  const uint32_t low_bytes = counter < kCountersPerRegister ? pmuevtcfg : pmuevtcfg1;
  return high_bits_field(counter).get(pmucfg) << 8 | low_byte_field(counter).get(low_bytes);
}

// Event 0x2A7 on counter 5 puts 0xA7 in byte 1 of pmuevtcfg1 and 2 in bits 10 and 11 of pmucfg.
// The field masks drop event bits above the tenth.
bool PmuRegs::set_event(uint32_t counter, uint32_t event) {
  if (counter >= kPmuCounters) return false;
  uint32_t& low_bytes = counter < kCountersPerRegister ? pmuevtcfg : pmuevtcfg1;
  low_byte_field(counter).set(low_bytes, event);
  high_bits_field(counter).set(pmucfg, event >> 8);
  KIVRA_DEBUG(kSource, 92, "event: %u, ctr idx: %u, pmuevtcfg: %08x, pmucfg: %08x\n\n", event, counter, low_bytes,
              pmucfg);
  return true;
}

}  // namespace kivra
