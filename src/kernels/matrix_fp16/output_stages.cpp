/*
 * Decodes packed stage words once per channel, then turns raw float sums into stored 16-bit
 * values. decode_stages must fill the array, sized by decoded_stages, before convert_decoded reads
 * it with the same OutputStages. In the staged form each stage starts again from the raw sum, and
 * the result before it enters only through the multiplier or addend.
 */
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
  // ORing bits into an infinity would make a NaN, and into a zero a tiny nonzero number, so both
  // return unextended.
  const float value = field_value(bits, element);
  if (!std::isfinite(value) || value == 0) return value;
  // Float16 1.0 with extension 8 gains 8 << 9, giving 1 + 2^-11.
  const int shift = element == Element::Float16 ? 23 - 10 - 4 : 23 - 7 - 4;
  return std::bit_cast<float>(std::bit_cast<uint32_t>(value) | (extension & 0xF) << shift);
}

// Clips first, negates last: word 0x600 gives -max(x, 0).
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

// The upper limit wins when it lies below `low`, so a negative addend in ClampedAddend stays as it
// is.
float clamp_to(float value, float low, float high) { return std::min(std::max(value, low), high); }

float run_stage(float sum, float previous, const DecodedStage& stage) {
  const float x = shaped(sum + stage.bias, stage.bias_word);
  float m = stage.multiplier;
  float a = stage.addend;
  switch (static_cast<StageJoin>(stage.control >> 2 & 7)) {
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

// A staged list of count 0 still takes one slot per channel, matching the step in decode_stages.
size_t decoded_stages(const OutputStages& stages, size_t channels) {
  return channels * (stages.is_staged() ? std::max<size_t>(stages.count, 1) : 1);
}

void decode_stages(const OutputStages& stages, size_t channels, DecodedStage* to) {
  const Element element = stages.element;
  for (size_t channel = 0; channel < channels; ++channel) {
    if (!stages.is_staged()) {
      to[channel].bias = field_value(static_cast<uint16_t>(stages.words[channel] >> 16), element);
      continue;
    }
    const size_t block = channel / kBlockChannels, lane = channel % kBlockChannels;
    DecodedStage* const own = to + channel * std::max<size_t>(stages.count, 1);
    // With two stages, channel 40 is lane 8 of block 1; its stage 1 run starts at word (2 * 1 + 1)
    // * 64 = 192, so it reads words 200 and 232.
    for (uint32_t k = 0; k < stages.count; ++k) {
      // Stage k of a block: 32 multiplier words (addend high, multiplier low), then 32 bias words.
      const uint32_t* const run = stages.words + (size_t{stages.count} * block + k) * kRunWords;
      const uint32_t multiplier_word = run[lane], bias_word = run[kBlockChannels + lane];
      own[k] = {field_value(static_cast<uint16_t>(bias_word >> 16), element),
                extended(static_cast<uint16_t>(multiplier_word), bias_word >> 4, element),
                extended(static_cast<uint16_t>(multiplier_word >> 16), bias_word, element), bias_word,
                stages.controls[k]};
    }
  }
}

uint16_t convert_decoded(const OutputStages& stages, const DecodedStage* channel, float sum) {
  if (!stages.is_staged()) {
    float value = sum + channel->bias;
    if (stages.positive_only) value = std::max(value, 0.0f);
    return round_to(value, stages.element, stages.saturate);
  }
  // The first stage sees the sum itself as `previous`. With no stages the sum is rounded without a
  // bias.
  float y = sum;
  for (uint32_t k = 0; k < stages.count; ++k) y = run_stage(sum, y, channel[k]);
  const bool saturate =
      stages.saturate || (stages.count > 0 && (channel[stages.count - 1].control & kSaturateControl) != 0);
  return round_to(y, stages.element, saturate);
}

}  // namespace kivra::matrix_fp16
