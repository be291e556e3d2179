// A 64-bit checksum: a linear-feedback shift register that takes two steps for each byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kivra {

// Continues the checksum `state` over `count` bytes.
constexpr uint64_t checksum_bytes(uint64_t state, const uint8_t* bytes, size_t count) {
  constexpr uint64_t kTaps = 0x1B;
  const auto step = [](uint64_t bits) { return bits >> 1 | uint64_t{std::popcount(bits & kTaps) % 2u} << 63; };
  for (size_t i = 0; i < count; ++i) state = step(step(state)) ^ bytes[i];
  return state;
}

}  // namespace kivra
