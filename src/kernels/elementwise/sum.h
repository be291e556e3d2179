// Sums and differences of two arrays of quantized codes.
//
// Like the other rules of this folder, each struct holds the integers of one computation and is called with a count,
// the output array and the input arrays. The output may be one of the inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivra {

// A multiplier of 15 bits as 128 * high + low, so that its products with bytes fit 16-bit lanes.
struct SplitMultiplier {
  int8_t high;
  uint8_t low;

  static constexpr SplitMultiplier of(int32_t multiplier) {
    return {static_cast<int8_t>(multiplier >> 7), static_cast<uint8_t>(multiplier & 127)};
  }
};

// What an input contributes to a sum: ratio * (code - zero), in steps of the output. Differences have a negative ratio.
struct SumTerm {
  float ratio;
  int32_t zero;
};

// ((a * a_multiplier + b * b_multiplier) / 256 + offset) / 2^shift. The sum of the high parts wraps at 16 bits.
struct Sum8 {
  SplitMultiplier a_multiplier;
  SplitMultiplier b_multiplier;
  int16_t offset;
  int shift;

  // Nothing if the ratios reach 64, alone or together, or if the zeros leave the offset no room in 16 bits.
  static std::optional<Sum8> of(SumTerm a, SumTerm b, int32_t out_zero);

  void operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const;
};

// (((a ^ a_mask) * a_multiplier +- (b ^ b_mask) * b_multiplier) / 2 + offset) / 2^shift. A mask of all ones turns a
// code into 65535 - code, which is the other way to subtract.
struct Sum16 {
  uint16_t a_multiplier;
  uint16_t b_multiplier;
  int32_t offset;
  int shift;
  uint16_t a_mask = 0;
  uint16_t b_mask = 0;
  bool subtracts = false;

  // Both ratios are positive here. `ceiling` is a little more than the larger one and decides the shift, which both
  // multipliers share. There is no sum if it reaches 16384, or if a multiplier would keep neither 14 significant bits
  // nor its ratio within half a code over all 65536 codes, as a ratio far smaller than the other's would, or if the
  // offset of a difference leaves 32 bits.
  static std::optional<Sum16> of(SumTerm a, SumTerm b, int32_t out_zero, float ceiling, bool subtracts = false);

  void operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const;
};

// (a * a_multiplier + b * b_multiplier) / 2^shift, rounded down.
struct SignedSum16 {
  int16_t a_multiplier;
  int16_t b_multiplier;
  int shift;

  void operator()(size_t count, int16_t* out, const int16_t* a, const int16_t* b) const;
  bool operator==(const SignedSum16&) const = default;
};

}  // namespace kivra
