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

// The runtime looks the family up in its SoC table, and expects the VTCM and vector units that it finds there. The
// defaults and the named chips below agree with that table. The default is architecture 75, with float16.
struct Soc {
  uint32_t chip_family_id = 105;
  uint32_t hardware_threads = 8;
  uint32_t vector_units = 4;
  uint32_t vtcm_bytes = 8 << 20;  // At most kMaxVtcmBytes.
};

// Architecture 73, without float16.
constexpr Soc kSmallSoc = {.chip_family_id = 128, .vector_units = 2, .vtcm_bytes = 2 << 20};
// Architecture 81, with nearly every feature.
constexpr Soc kLargeSoc = {.chip_family_id = 159, .hardware_threads = 12, .vector_units = 8, .vtcm_bytes = 16 << 20};
// Architecture 81, with four cores and an auxiliary DSP.
constexpr Soc kMultiCoreSoc = {
    .chip_family_id = 167, .hardware_threads = 12, .vector_units = 8, .vtcm_bytes = 16 << 20};

Soc soc();
// The runtime keeps what it has learned of the chip, so a host picks one before its first call.
void set_soc(const Soc& soc);

}  // namespace sim
