// The 48-bit linear congruential generator of POSIX, so that its sequences do not depend on the C library.
#pragma once

#include <array>
#include <cstdint>

namespace kivra {

// The state is a little-endian number. Answers bits 17 to 47 of the next one.
constexpr int32_t nrand48(std::array<uint16_t, 3>& state) {
  constexpr uint64_t kMultiplier = 0x5DEECE66D;
  constexpr uint64_t kIncrement = 11;
  const uint64_t current = uint64_t{state[2]} << 32 | uint64_t{state[1]} << 16 | state[0];
  const uint64_t next = current * kMultiplier + kIncrement;
  state = {static_cast<uint16_t>(next), static_cast<uint16_t>(next >> 16), static_cast<uint16_t>(next >> 32)};
  return static_cast<int32_t>(next >> 17 & INT32_MAX);
}

}  // namespace kivra
