// Linear maps from one quantization to another, which end by clipping the code. Where the bounds cross, `high` wins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/scale_formats.h"

namespace kivra {

// ((start + gain * code) * multiplier / 2^15 + offset) / 2^shift. The first bracket wraps at 16 bits.
struct RescaleToBytes {
  int16_t start = 0;
  int16_t gain = 1;
  int16_t multiplier;
  int16_t offset;
  int shift;
  uint8_t low = 0;
  uint8_t high = UINT8_MAX;

  // (code - zeros.in) * scale + zeros.out, for 8-bit codes.
  static RescaleToBytes of(PackedScale scale, ZeroPair zeros);

  // Unsigned 16-bit codes fit the lanes as 32767 - code, so a negative multiplier gives a rising map.
  static RescaleToBytes of_words(int16_t multiplier, int16_t offset, int shift, uint8_t low, uint8_t high) {
    return {INT16_MAX, -1, multiplier, offset, shift, low, high};
  }

  template <typename Code>
  void operator()(size_t count, uint8_t* out, const Code* in) const;
};

// (gain * code * multiplier + offset) / 2^(shift + 1).
struct RescaleBytesToWords {
  int8_t gain;
  uint16_t multiplier;
  int32_t offset;
  int shift;
  uint16_t low;
  uint16_t high;

  void operator()(size_t count, uint16_t* out, const uint8_t* in) const;
};

// (code * multiplier / 2^15 + offset) / 8. Whether the multiplication rounds is said for even and odd indexes apart.
struct RescaleWords {
  int32_t multiplier;
  int32_t offset;
  uint16_t low;
  uint16_t high;
  bool rounds_even = true;
  bool rounds_odd = true;

  void operator()(size_t count, uint16_t* out, const uint16_t* in) const;
};

// (code - zeros.in) * scale + zeros.out * zero_factor, unclipped.
struct RequantizeWords {
  PackedScale scale;
  ZeroPair zeros;
  int32_t zero_factor = 1;

  void operator()(size_t count, uint16_t* out, const uint16_t* in) const;
};

// Between 8-bit codes and 16-bit codes whose step is 2^extra_bits times finer. Narrowing rounds and saturates.
struct ChangeWidth {
  int extra_bits;

  void operator()(size_t count, uint16_t* out, const uint8_t* in) const;
  void operator()(size_t count, uint8_t* out, const uint16_t* in) const;
};

// Rescales both inputs and keeps the smaller or the larger result.
struct MinMax8 {
  RescaleToBytes a_map;
  RescaleToBytes b_map;
  bool keeps_minimum;

  void operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const;
};

// Compares first, and rescales only the winner. With codes counted from 32768, `a` wins where
// a_lead + a * its weight > b * its weight, so negative weights give the minimum.
struct MinMax16 {
  struct Side {
    int16_t weight;
    int32_t multiplier;
    int32_t offset;
  };

  Side a_side;
  Side b_side;
  int32_t a_lead;

  void operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const;
};

}  // namespace kivra
