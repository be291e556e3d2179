// Cosine and sine of the real values of 16-bit codes, in fixed point: the step becomes a phase multiplier, each phase
// is folded to a quarter wave and evaluated by a cubic with coefficients for each quarter of it, and the result is
// scaled to the output by a 15-bit multiplier and two shifts.
//
// Signed tensors use the same steps on signed codes, zero offsets and output range.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "kernels/arithmetic.h"
#include "kernels/q15_factor.h"
#include "kernels/segment_polynomial.h"
#include "ops/unary/wave_cubics.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using unary::kCosineCubic;
using unary::kSineCubic;

enum class Wave { kCosine, kSine };

template <Wave kWave, typename Code>
struct WaveRule {
  uint32_t phase_step;
  int32_t multiplier;
  int left;
  int right;
  int32_t zero_in;
  int32_t zero_out;

  static WaveRule of(const Interface& in, const Interface& out) {
    // A step's phase in 2^-32 of a turn, taken modulo a turn, so that steps of 2 pi and more keep theirs.
    const double phase = std::fmod(static_cast<double>(in.scale()) / std::numbers::pi * 2147483648.0, 0x1p32);
    // The output's factor 2^-14 / step, a little below, as a 15-bit multiplier and a shift either way.
    const auto factor = static_cast<float>(0x1p-14 / static_cast<double>(out.scale()) * double{kOutputFactorBelow});
    const auto [multiplier, exponent] = Q15Factor::of(factor);
    return {static_cast<uint32_t>(round_half_away_to<uint64_t>(phase)),
            multiplier,
            std::max(exponent, 0),
            std::max(-exponent, 0),
            static_cast<Code>(in.offset()),
            out.offset()};
  }

  Code operator()(Code code) const {
    const auto distance = static_cast<uint32_t>(std::abs(int64_t{code} - zero_in)) & 0xFFFF;
    const uint32_t phase = static_cast<uint32_t>((uint64_t{phase_step} * distance) >> 16) & 0xFFFF;
    const uint32_t a = phase & 0x7FFF;
    const auto u = static_cast<uint16_t>(4 * (a <= 0x3FFF ? a : 0x7FFF - a));
    int32_t y = evaluate(kWave == Wave::kCosine ? kCosineCubic : kSineCubic, u);
    if (kWave == Wave::kSine) y = 2 * saturate_cast<int16_t>(y + 1);
    // The product fits 32 bits, so a shift of 32 already saturates whatever is not zero.
    const int64_t scaled =
        shift_right(saturate_cast<int32_t>(shift_left(int64_t{y} * multiplier, std::min(left, 32))), right);
    const int64_t magnitude = saturate_cast<uint16_t>((scaled + (1 << 14)) >> 15);
    const bool second_half = phase > 0x7FFF;
    const bool negative =
        kWave == Wave::kCosine ? (a > 0x3FFF) != second_half : second_half != (int32_t{code} < zero_in);
    return saturate_cast<Code>(int64_t{zero_out} + (negative ? -magnitude : magnitude));
  }
};

template <Wave kWave, typename Code>
GraphStatus wave_codes(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, in, WaveRule<kWave, Code>::of(in.interface(), out.interface()), slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<wave_codes<Wave::kCosine, uint16_t>>, {"Cos_16@{f,F,c,C}H*2"}, kVector},
    {op<wave_codes<Wave::kCosine, int16_t>>, {"Cos_16@{f,F}h*2"}, kVector},
    {op<wave_codes<Wave::kSine, uint16_t>>, {"Sin_16@{f,F,c,C}H*2"}, kVector},
    {op<wave_codes<Wave::kSine, int16_t>>, {"Sin_16@{f,F}h*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
