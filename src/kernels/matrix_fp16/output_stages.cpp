#include "kernels/matrix_fp16/output_stages.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels/float16.h"

namespace kivra::matrix_fp16 {
namespace {

constexpr size_t kRunWords = 2 * kBlockChannels;

// The four bits of a float32 mantissa just below those that the 16-bit field holds.
float extended(uint16_t bits, uint32_t extension, Element element) {
  const float value = field_value(bits, element);
  if (!std::isfinite(value) || value == 0) return value;
  const int shift = element == Element::Float16 ? 23 - 10 - 4 : 23 - 7 - 4;
  return std::bit_cast<float>(std::bit_cast<uint32_t>(value) | (extension & 0xF) << shift);
}

float shaped(float x, uint32_t bias_word) {
  switch (bias_word >> 8 & 3) {
    case 1:
      x = std::min(x, 0.0f);
      break;
    case 2:
      x = std::max(x, 0.0f);
      break;
    case 3:
      x = std::fabs(x);
      break;
    default:
      break;
  }
  return (bias_word >> 10 & 1) != 0 ? -x : x;
}

float clamp_to(float value, float low, float high) { return std::min(std::max(value, low), high); }

float run_stage(float sum, float previous, uint32_t multiplier_word, uint32_t bias_word, uint32_t control,
                Element element) {
  const float x = shaped(sum + field_value(static_cast<uint16_t>(bias_word >> 16), element), bias_word);
  float m = extended(static_cast<uint16_t>(multiplier_word), bias_word >> 4, element);
  float a = extended(static_cast<uint16_t>(multiplier_word >> 16), bias_word, element);
  switch (static_cast<StageJoin>(control >> 2 & 7)) {
    case StageJoin::AddendAtMost:
      a = std::min(previous, a);
      break;
    case StageJoin::GatedMultiplier:
      m = m == 0 ? std::max(previous, 0.0f) : clamp_to(previous, 0.0f, m);
      break;
    case StageJoin::AddendAtLeast:
      a = std::max(previous, a);
      break;
    case StageJoin::ClampedAddend:
      a = clamp_to(previous, 0.0f, a);
      break;
    default:
      break;
  }
  return std::fma(x, m, a);
}

}  // namespace

float field_value(uint16_t bits, Element element) {
  return element == Element::Float16 ? float{Float16::from_bits(bits)} : float{BFloat16::from_bits(bits)};
}

uint16_t round_to(float value, Element element, bool saturate) {
  if (element == Element::Float16) {
    const Float16 rounded(value);
    if (saturate && (rounded.bits() & 0x7FFF) == Float16::kInfinityBits) return (rounded.bits() & 0x8000) | 0x7BFF;
    return rounded.bits();
  }
  const uint16_t bits = BFloat16(value).bits();
  if (saturate && (bits & 0x7FFF) == 0x7F80) return (bits & 0x8000) | 0x7F7F;
  return bits;
}

uint16_t convert_sum(const OutputStages& stages, size_t channel, float sum) {
  if (!stages.is_staged()) {
    float value = sum + field_value(static_cast<uint16_t>(stages.words[channel] >> 16), stages.element);
    if (stages.positive_only) value = std::max(value, 0.0f);
    return round_to(value, stages.element, stages.saturate);
  }
  const size_t block = channel / kBlockChannels;
  const size_t lane = channel % kBlockChannels;
  float y = sum;
  bool saturate = stages.saturate;
  for (uint32_t k = 0; k < stages.count; ++k) {
    const uint32_t* const run = stages.words + (size_t{stages.count} * block + k) * kRunWords;
    const uint32_t control = stages.controls[k];
    y = run_stage(sum, y, run[lane], run[kBlockChannels + lane], control, stages.element);
    if (k + 1 == stages.count) saturate = saturate || (control & kSaturateControl) != 0;
  }
  return round_to(y, stages.element, saturate);
}

}  // namespace kivra::matrix_fp16
