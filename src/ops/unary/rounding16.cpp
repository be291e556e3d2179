// The floor and the nearest integer of the real values of 16-bit codes, requantized to the output's encoding, in fixed
// point.
//
// The real value is formed with a 23-bit significand of the input's step, rounded half up to a coarser fixed point so
// that a value a hair below an integer counts as that integer, and floored or rounded half to even; the integer is
// then scaled by a 23-bit significand of the output's reciprocal step, rounding down.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// A positive float as m * 2^(exponent - 23), with 2^22 <= m < 2^23: its fraction rounded half up to 22 bits.
struct Significand {
  int64_t m;
  int exponent;

  static Significand of(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value) + 1;
    return {(1 << 22) | ((bits >> 1) & 0x3FFFFF), static_cast<int>((bits >> 23) & 0xFF) - 126};
  }
};

enum class ToInteger { kFloor, kNearestEven };

template <ToInteger kTo>
struct IntegerRule {
  Significand step;
  Significand reciprocal;
  int32_t zero_in;
  int32_t zero_out;
  float step_value;

  int32_t integer_of(uint16_t code) const {
    const int32_t difference = wrapping_sub(int32_t{code}, zero_in);
    // Steps of 2^14 and more leave no fraction bits: the real value is taken as it stands.
    if (step.exponent > 14) {
      const double value = static_cast<double>(difference) * step_value;
      return truncate_to<int32_t>(kTo == ToInteger::kFloor ? std::floor(value) : std::nearbyint(value));
    }
    const int rounding = step.exponent < 0 ? 8 : std::max(8 - step.exponent, 0);
    const int fraction = 14 - step.exponent - rounding;
    const auto fixed = static_cast<int64_t>((__int128{difference} * (1 << 14) * (step.m << 8)) >> 31);
    const int64_t a = rounding > 0 ? saturate_cast<int32_t>((fixed >> (rounding - 1)) + 1) >> 1 : fixed;
    if (kTo == ToInteger::kFloor || fraction == 0) return static_cast<int32_t>(shift_right(a, fraction));
    // Half up, then one less where the fraction is exactly one half and the integer part even. With 62 fraction bits
    // or more, `a` is far too short to hold a half.
    const int64_t nearest = saturate_cast<int32_t>(shift_right(a, fraction - 1) + 1) >> 1;
    const bool even_half = fraction < 62 && (a & ((int64_t{1} << (fraction + 1)) - 1)) == int64_t{1} << (fraction - 1);
    return static_cast<int32_t>(even_half ? nearest - 1 : nearest);
  }

  uint16_t operator()(uint16_t code) const {
    const int64_t n = integer_of(code);
    // n fits 32 bits, so a shift of 32 already saturates whatever is not zero.
    const int64_t raised = saturate_cast<int32_t>(shift_left(n, std::clamp(reciprocal.exponent, 0, 32)));
    const int64_t scaled = shift_right((raised * (reciprocal.m << 8)) >> 31, std::max(-reciprocal.exponent, 0));
    return saturate_cast<uint16_t>(saturate_cast<int32_t>(scaled + zero_out));
  }
};

template <ToInteger kTo>
GraphStatus integer_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const Interface& from = in.interface();
  const Interface& to = out.interface();
  const IntegerRule<kTo> rule{Significand::of(from.scale()), Significand::of(to.scale_recip()), from.offset(),
                              to.offset(), from.scale()};
  return map_elements(out, in, rule, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<integer_codes<ToInteger::kFloor>>, {"FloorQ16@{f,c}H*2", "FloorQ16.tcm@{F,C}H*2"}, kVector},
    {op<integer_codes<ToInteger::kNearestEven>>, {"Round16@{f,F,c,C}H*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
