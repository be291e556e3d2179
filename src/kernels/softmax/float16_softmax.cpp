/*
 * Computes a softmax over float16 channels in three passes over the pixel. The first finds the
 * largest value, the second writes unnormalized weights to the output and adds them up, and the
 * third scales the output by the reciprocal of the sum. The input is not read after the second
 * pass, which is why the output may overwrite it.
 */
#include <limits>
#include <numeric>

#include "kernels/float_math.h"
#include "kernels/simd_pixels.h"
#include "kernels/softmax/block_powers.h"
#include "kernels/softmax/crouton_softmax.h"

namespace kivra {
namespace {

using Floats = simd::Vector<float>;
constexpr simd::Tag<float> kFloats;
constexpr size_t kLanes = simd::kLanes<float>;

// As the inverse square root of the square: an estimate from its bits, and one Newton step.
float reciprocal_of(float value) {
  // Squaring loses the sign, so this holds for positive values only. The result is within about
  // 0.2 percent.
  const float square = value * value;
  const float estimate = std::bit_cast<float>(0x5F3759DF - (std::bit_cast<uint32_t>(square) >> 1));
  return estimate * (1.5f - 0.5f * square * estimate * estimate);
}

}  // namespace

void softmax_hf_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth, float scale) {
  const size_t end = round_up(depth, kChunkChannels);
  const auto inside = [&](size_t channel) {
    // The inner minimum keeps the subtraction from wrapping past the depth: at depth 40 with 16
    // lanes, channel 32 has 8 lanes inside and channel 48 none.
    return simd::FirstN(kFloats, std::min(depth - std::min(channel, depth), kLanes));
  };

  Floats largest = simd::splat<float>(-std::numeric_limits<float>::infinity());
  for (size_t channel = 0; channel < depth; channel += kLanes) {
    const Floats values = simd::load_float16_channels(in, channel);
    // Padding may hold anything, so it must not compete. A NaN fails the comparison and is passed
    // over too.
    largest = simd::IfThenElse(simd::And(inside(channel), values > largest), values, largest);
  }
  largest = simd::MaxOfLanes(kFloats, largest);

  // One sum for each channel of a block, whatever the width of a vector.
  std::array<float, kChunkChannels> sums = {};
  for (size_t channel = 0; channel < end; channel += kLanes) {
    const Floats distances = simd::round_to_float16(simd::load_float16_channels(in, channel) - largest);
    const Floats weights = simd::IfThenElseZero(
        inside(channel), block_powers::inverse_power_of_two(distances * simd::splat<float>(scale)));
    simd::store_float16_channels(weights, out, channel);
    float* partial = &sums[channel % kChunkChannels];
    simd::store_as(simd::load(partial) + weights, partial);
  }

  const Floats reciprocal = simd::splat<float>(reciprocal_of(std::accumulate(sums.begin(), sums.end(), 0.0f)));
  // Stopping at the depth is enough, since the second pass has already zeroed the rest of the
  // block.
  for (size_t channel = 0; channel < depth; channel += kLanes) {
    simd::store_float16_channels(simd::load_float16_channels(out, channel) * reciprocal, out, channel);
  }
}

}  // namespace kivra
