#include <limits>
#include <numeric>

#include "kernels/simd_fixed_point.h"
#include "kernels/simd_pixels.h"
#include "kernels/softmax/crouton_softmax.h"

namespace kivra {
namespace {

using Floats = simd::Vector<float>;
constexpr simd::Tag<float> kFloats;
constexpr size_t kLanes = simd::kLanes<float>;

Floats load_floats(CroutonPixel<uint16_t> pixel, size_t channel) {
  return simd::widen_float16(simd::DemoteTo(simd::HalfWordTag(), simd::load_channels<int32_t>(pixel, channel)));
}

void store_floats(Floats values, CroutonPixel<uint16_t> pixel, size_t channel) {
  simd::store_channels(simd::PromoteTo(simd::Tag<int32_t>(), simd::narrow_to_float16(values)), pixel, channel);
}

// 2^-|x|. Taking x in fixed point from the bits of 1 gives a line between the powers of two, which a cubic then bends.
Floats inverse_power_of_two(Floats x) {
  const auto word = simd::splat<int32_t>;
  const auto magnitude = simd::bit_cast<int32_t>(simd::Abs(x));
  const auto significand = (magnitude & word(0x7FFFFF)) | word(0x800000);
  const auto shift = simd::clamp(word(127 + 5) - simd::ShiftRight<23>(magnitude), 0, 31);
  const auto linear = word(0x3F800000) - (simd::ShiftLeft<5>(significand) >> shift);

  const auto fraction = simd::ShiftRight<7>(linear) & word(0xFFFF);
  const auto times_fraction = [&](auto value) {
    return simd::multiply_high(simd::ShiftLeft<1>(value), simd::ShiftLeft<15>(fraction));
  };
  const auto square = simd::ShiftRight<7>(fraction * word(1277)) + word(0x1CF480);
  return simd::bit_cast<float>(linear + times_fraction(times_fraction(square) - word(0x26F0A0)) - word(0x272));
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
    const Floats values = load_floats(in, channel);
    largest = simd::IfThenElse(simd::And(inside(channel), values > largest), values, largest);
  }
  largest = simd::MaxOfLanes(kFloats, largest);

  // One sum for each channel of a block, whatever the width of a vector.
  std::array<float, kChunkChannels> sums = {};
  for (size_t channel = 0; channel < end; channel += kLanes) {
    const Floats distances = simd::round_to_float16(load_floats(in, channel) - largest);
    const Floats weights =
        simd::IfThenElseZero(inside(channel), inverse_power_of_two(distances * simd::splat<float>(scale)));
    store_floats(weights, out, channel);
    float* partial = &sums[channel % kChunkChannels];
    simd::store_as(simd::load(partial) + weights, partial);
  }

  const Floats reciprocal = simd::splat<float>(reciprocal_of(std::accumulate(sums.begin(), sums.end(), 0.0f)));
  for (size_t channel = 0; channel < depth; channel += kLanes) {
    store_floats(load_floats(out, channel) * reciprocal, out, channel);
  }
}

}  // namespace kivra
