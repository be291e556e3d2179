// Square roots and reciprocal square roots of the real values of 16-bit codes, in fixed point: a seed from a table of
// 64, one Newton step in 16 bits, and the scales of both encodings folded into one 15-bit multiplier. Where that
// factor lies beyond what the fixed point's shifts hold, both go through float instead.
//
// A code below the input's zero stands for a negative value and gives code 0, as a NaN does; the reciprocal root of
// zero gives the top code, as +infinity does.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/float_math.h"
#include "kernels/q15_factor.h"
#include "ops/unary/root_shifts.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// 8192 / sqrt(v) for a 16-bit v whose top six bits are i; normalized values have i of 16 and more.
const std::array<int32_t, 64> kSeeds = [] {
  std::array<int32_t, 64> seeds{};
  for (int i = 16; i < 64; ++i) seeds[i] = std::min(63, static_cast<int32_t>(std::round(256 / std::sqrt(i + 0.5))));
  return seeds;
}();

// The magnitude normalized to the top of 16 bits by an even shift, and 1 / sqrt of it in 16 bits, with 12 fraction
// bits, from the seed and one Newton step.
struct Normalized {
  uint32_t value;
  int shift;
  uint32_t inverse_root;

  static Normalized of(uint32_t magnitude) {
    const int shift = (std::countl_zero(static_cast<uint16_t>(magnitude))) & ~1;
    const uint32_t value = (magnitude << shift) & 0xFFFF;
    const int32_t seed = kSeeds[value >> 10];
    const auto error = static_cast<int16_t>((uint64_t{value} * seed * seed) >> 8);
    const int32_t correction = saturate_cast<int16_t>((2 * seed * int32_t{error} + 0x8000) >> 16);
    return {value, shift, static_cast<uint16_t>(16 * seed - correction)};
  }
};

// The code y output steps from the output's zero, y rounded half away.
uint16_t code_at(float y, int32_t zero_out) {
  return saturate_cast<uint16_t>(saturate_cast<int32_t>(int64_t{round_half_away_to<int32_t>(y)} + zero_out));
}

// Where the fixed point's shifts do not hold the scale, the root of the distance in float times the factor, rounded
// half away: below them every root is less than half a step, and above them every root of a code above the zero
// passes the top code.
struct RootRule {
  Q15Factor scale;
  float factor;
  int32_t zero_in;
  int32_t zero_out;

  uint16_t operator()(uint16_t code) const {
    if (code < zero_in) return 0;
    if (!unary::root_shift_holds(scale)) {
      return code_at(std::sqrt(static_cast<float>(int64_t{code} - zero_in)) * factor, zero_out);
    }
    const Normalized v = Normalized::of(static_cast<uint32_t>(int64_t{code} - zero_in));
    const uint64_t root = uint64_t{v.value} * v.inverse_root;
    const int64_t scaled = saturate_cast<int32_t>((2 * root * static_cast<uint32_t>(scale.multiplier) + 0x8000) >> 16);
    const int64_t doubled =
        saturate_cast<int32_t>((scaled >> (16 - scale.exponent + v.shift / 2)) + 2 * int64_t{zero_out});
    return saturate_cast<uint16_t>((doubled + 1) >> 1);
  }
};

// A scale below the fixed point's least shift takes that shift, which still leaves every root less than half a step.
struct InverseRootRule {
  Q15Factor scale;
  int32_t zero_in;
  int32_t zero_out;

  uint16_t operator()(uint16_t code) const {
    if (code < zero_in) return 0;
    if (code == zero_in) return UINT16_MAX;
    const Normalized v = Normalized::of(static_cast<uint32_t>(int64_t{code} - zero_in));
    const uint64_t product = static_cast<uint64_t>(scale.multiplier) * v.inverse_root;
    const int shift = 31 - std::max(scale.exponent, unary::kLeastRootShift) - v.shift / 2;
    const int64_t doubled = saturate_cast<int32_t>(static_cast<int64_t>(product >> shift) + 2 * int64_t{zero_out});
    return saturate_cast<uint16_t>((doubled + 1) >> 1);
  }
};

// For scales beyond the fixed point: the estimate from the bits and two Newton steps in float, rounded half away.
struct InverseRootInFloat {
  float step;
  float reciprocal_out;
  int32_t zero_in;
  int32_t zero_out;

  uint16_t operator()(uint16_t code) const {
    if (code < zero_in) return 0;
    if (code == zero_in) return UINT16_MAX;
    const float a = static_cast<float>(int64_t{code} - zero_in) * step;
    return code_at(inverse_sqrt<2>(a) * reciprocal_out, zero_out);
  }
};

GraphStatus square_root(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float factor = out.interface().scale_recip() * std::sqrt(in.interface().scale());
  const RootRule rule{Q15Factor::of(factor), factor, in.interface().offset(), out.interface().offset()};
  if (unary::root_shift_holds(rule.scale)) KIVRA_DEBUG("sqrt", 118, "Running sqrt 16b fixed point impl\n");
  return map_elements(out, in, rule);
}

GraphStatus inverse_square_root(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float step = in.interface().scale();
  if (!(step > 0)) KIVRA_DEBUG("rsqrt", 58, "You shouldn't be trying to take the reciprocal square root of <= 0...\n");
  const float factor = out.interface().scale_recip() * (step > 0 ? 1.0f / std::sqrt(step) : 255.0f);
  const Q15Factor scale = Q15Factor::of(factor);
  const int32_t zero_in = in.interface().offset(), zero_out = out.interface().offset();
  if (scale.exponent > unary::kMostRootShift) {
    if (in.layout().is_flat()) {
      KIVRA_WARNING("rsqrt", 202, "rsqrt_flat_impl_16b extremem quantization, fallback to float\n");
    } else {
      KIVRA_WARNING("rsqrt", 240, "rsqrt_tile_impl_16b extremem quantization, fallback to float\n");
    }
    return map_elements(out, in, InverseRootInFloat{step, out.interface().scale_recip(), zero_in, zero_out});
  }
  KIVRA_DEBUG("rsqrt", 187, "Running rsqrt 16b fixed point impl\n");
  return map_elements(out, in, InverseRootRule{scale, zero_in, zero_out});
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<square_root>, {"Sqrt@{f,F,c,C}H*2"}, kVector},
    {op<inverse_square_root>, {"RSqrt@{f,F,c,C}H*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
