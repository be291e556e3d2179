#include <limits>
#include <numeric>

#include "kernels/float_math.h"
#include "kernels/simd_pixels.h"
#include "kernels/softmax/crouton_softmax.h"

namespace kivra {
namespace {

using Floats = simd::Vector<float>;
constexpr simd::Tag<float> kFloats;
constexpr size_t kLanes = simd::kLanes<float>;

// 2^-|x|. Taking x in fixed point from the bits of 1 gives a line between the powers of two, which the cubic of the
// exponential then bends.
Floats inverse_power_of_two(Floats x) {
  const auto word = simd::splat<int32_t>;
  const auto magnitude = simd::bit_cast<int32_t>(simd::Abs(x));
  const auto significand = (magnitude & word(0x7FFFFF)) | word(0x800000);
  const auto shift = simd::clamp(word(127 + 5) - simd::ShiftRight<23>(magnitude), 0, 31);
  return simd::bend_power_of_two(word(0x3F800000) - (simd::ShiftLeft<5>(significand) >> shift));
}

// As the inverse square root of the square: an estimate from its bits, and one Newton step.
float reciprocal_of(float value) {
  const float square = value * value;
  const float estimate = std::bit_cast<float>(0x5F3759DF - (std::bit_cast<uint32_t>(square) >> 1));
  return estimate * (1.5f - 0.5f * square * estimate * estimate);
}

}  // namespace

void softmax_hf_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth, float scale) {
  const size_t end = round_up(depth, kChunkChannels);
  const auto inside = [&](size_t channel) {
    return simd::FirstN(kFloats, std::min(depth - std::min(channel, depth), kLanes));
  };

  Floats largest = simd::splat<float>(-std::numeric_limits<float>::infinity());
  for (size_t channel = 0; channel < depth; channel += kLanes) {
    const Floats values = simd::load_float16_channels(in, channel);
    largest = simd::IfThenElse(simd::And(inside(channel), values > largest), values, largest);
  }
  largest = simd::MaxOfLanes(kFloats, largest);

  // One sum for each channel of a block, whatever the width of a vector.
  std::array<float, kChunkChannels> sums = {};
  for (size_t channel = 0; channel < end; channel += kLanes) {
    const Floats distances = simd::round_to_float16(simd::load_float16_channels(in, channel) - largest);
    const Floats weights =
        simd::IfThenElseZero(inside(channel), inverse_power_of_two(distances * simd::splat<float>(scale)));
    simd::store_float16_channels(weights, out, channel);
    float* partial = &sums[channel % kChunkChannels];
    simd::store_as(simd::load(partial) + weights, partial);
  }

  const Floats reciprocal = simd::splat<float>(reciprocal_of(std::accumulate(sums.begin(), sums.end(), 0.0f)));
  for (size_t channel = 0; channel < depth; channel += kLanes) {
    simd::store_float16_channels(simd::load_float16_channels(out, channel) * reciprocal, out, channel);
  }
}

}  // namespace kivra
