// How the matrix unit turns a float sum into a stored 16-bit value.
//
// The generic store adds the bias from the high half of each channel's word and may keep only positive values. The
// later generations run a list of stages instead. Stage k of output block c reads a run of 32 multiplier words and 32
// bias words; from them x = sum + bias, shaped by bias-word bits 8-10, then y = fma(x, m, a). Bits 2-4 of the stage's
// control word let the result of the stage before limit m or a, which is how gates and clamps are built from plain
// stages. The model is ours; only the word formats are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/float16.h"

namespace kivra::matrix_fp16 {

enum class Element : uint8_t { Float16, BFloat16 };

inline constexpr size_t kBlockChannels = 32;
inline constexpr uint32_t kSaturateControl = 0x40;

// Control word bits 2-4: what the stage before does to this one.
enum class StageJoin : uint32_t {
  None = 0,
  AddendAtMost = 1,     // a := min(previous, a)
  GatedMultiplier = 2,  // m := clamp(previous, 0, m); a zero m sets no upper limit
  AddendAtLeast = 3,    // a := max(previous, a)
  ClampedAddend = 4,    // a := clamp(previous, 0, a)
};

struct OutputStages {
  Element element = Element::Float16;
  const uint32_t* words = nullptr;     // generic: one per channel; staged: the runs of every block and stage
  const uint32_t* controls = nullptr;  // the control word of each stage; null for the generic store
  uint32_t count = 0;                  // stages
  bool positive_only = false;          // generic store only
  bool saturate = false;               // results beyond the type's range become its largest finite value

  bool is_staged() const { return controls != nullptr; }
};

// What the words say for one channel and stage, ready for every pixel. The generic store uses only the bias.
struct DecodedStage {
  float bias, multiplier, addend;
  uint32_t bias_word;  // its shape bits
  uint32_t control;
};

// Every channel's stages, channel after channel: max(count, 1) of them each.
size_t decoded_stages(const OutputStages& stages, size_t channels);
void decode_stages(const OutputStages& stages, size_t channels, DecodedStage* to);
// The stored bits of one channel's sum, from its decoded stages.
uint16_t convert_decoded(const OutputStages& stages, const DecodedStage* channel, float sum);

// A 16-bit field of a word as a float.
inline float field_value(uint16_t bits, Element element) {
  return element == Element::Float16 ? float{Float16::from_bits(bits)} : float{BFloat16::from_bits(bits)};
}

inline uint16_t round_to(float value, Element element, bool saturate) {
  if (element == Element::Float16) {
    const Float16 rounded(value);
    if (saturate && (rounded.bits() & 0x7FFF) == Float16::kInfinityBits) return (rounded.bits() & 0x8000) | 0x7BFF;
    return rounded.bits();
  }
  const uint16_t bits = BFloat16(value).bits();
  if (saturate && (bits & 0x7FFF) == 0x7F80) return (bits & 0x8000) | 0x7F7F;
  return bits;
}

}  // namespace kivra::matrix_fp16
