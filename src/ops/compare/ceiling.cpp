// Ceil of 16-bit codes in fixed point: the code's real value with a few fraction bits, one added to the integer part
// where any fraction bit is set, and the integer scaled by the output's 1/step, rounded down.

#include <bit>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

// v as M * 2^(exponent - 23), with M of 23 bits: the mantissa rounded to 22 bits and its leading one.
struct Q23 {
  int64_t multiplier;
  int exponent;

  static Q23 of(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value) + 1;
    return {((bits >> 1) & 0x3FFFFF) | 0x400000, static_cast<int>((bits >> 23) & 0xFF) - 126};
  }
};

int64_t saturate32(int64_t value) { return saturate_cast<int32_t>(value); }

// floor(p * q / 2^31), saturated to 32 bits.
int64_t q31_product(int64_t p, int64_t q) {
  const __int128 product = static_cast<__int128>(p) * q;
  return saturate32(static_cast<int64_t>(product >> 31));
}

// Words are 64 bits wide, so that the fraction mask stays whole for steps too fine for 32-bit words; every sum and
// product still saturates at 32 bits.
struct CeilRule {
  int32_t in_zero, out_zero;
  Q23 in_step, out_scale;
  int round_shift, fraction_bits;
  int64_t fraction_mask;

  CeilRule(const Tensor& out, const Tensor& in)
      : in_zero(in.interface().offset()),
        out_zero(out.interface().offset()),
        in_step(Q23::of(in.interface().scale())),
        out_scale(Q23::of(out.interface().scale_recip())),
        round_shift(in_step.exponent >= 0 ? std::max(8 - in_step.exponent, 0) : 8),
        fraction_bits(14 - in_step.exponent - round_shift),
        fraction_mask(fraction_bits > 0 ? (int64_t{1} << std::min(fraction_bits, 62)) - 1 : 0) {}

  uint16_t operator()(uint16_t code) const {
    const int64_t real = q31_product((int64_t{code} - in_zero) * (1 << 14), in_step.multiplier << 8);
    const int64_t rounded = round_shift > 0 ? saturate32((real >> (round_shift - 1)) + 1) >> 1 : real;
    const int64_t whole = fraction_bits >= 0 ? rounded >> std::min(fraction_bits, 62)
                                             : saturate32(rounded * (int64_t{1} << std::min(-fraction_bits, 31)));
    const int64_t ceiling = (rounded & fraction_mask) == 0 ? whole : saturate32(whole + 1);
    const int64_t scaled = saturate32(ceiling * (int64_t{1} << std::clamp(out_scale.exponent, 0, 31)));
    const int64_t result =
        shift_right(q31_product(scaled, out_scale.multiplier << 8), std::max(-out_scale.exponent, 0));
    return static_cast<uint16_t>(std::clamp<int64_t>(saturate32(result + out_zero), 0, 65535));
  }
};

GraphStatus ceiling(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(in), CeilRule(out, in), slice);
}

constexpr OpVariant kVariants[] = {
    {op<ceiling>, {"Ceil@{f,F,c,C}H*2"}, op_flags::kVector | 0x40 | 0x2},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
