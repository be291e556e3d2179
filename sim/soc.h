// The chip that the platform stands in for.
#pragma once

#include <cstdint>

extern "C" {

// Optional.
uint32_t LIRPA_get_chip_family_id();

// Bits 8 to 15 hold the number of vector units.
uint32_t tuvro_sorvik_get_units();
int tuvro_sysenv_get_max_hw_threads(uint32_t* threads);
// Optional.
int tuvro_sysenv_get_hw_threads(uint32_t* threads);
}

namespace sim {

constexpr uint32_t kMaxVtcmBytes = 64 << 20;

struct Soc {
  uint32_t chip_family_id = 105;
  uint32_t hardware_threads = 8;
  uint32_t vector_units = 4;
  uint32_t vtcm_bytes = 8 << 20;  // At most kMaxVtcmBytes.
};

Soc soc();
// The runtime keeps what it has learned of the chip, so a host picks one before its first call.
void set_soc(const Soc& soc);

}  // namespace sim
