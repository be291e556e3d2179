/*
 * Scales floats by the inverse of the step, rounds them and adds the zero code, to give 8-bit or
 * 16-bit codes. Each rule is a lambda over float lanes that simd::transform runs across the array.
 * The fixed-point class derives a bound and a multiplier once, in its constructor; they must stay
 * a pair, since each call aligns by the one and scales by the other.
 */
#include "kernels/elementwise/quantize.h"

#include <bit>
#include <cfloat>
#include <cmath>

#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

using simd::splat;

constexpr int kFractionBits = 6;  // of a code, before the last rounding
constexpr int kFloatFractionBits = 23;

template <typename In>
void quantize_to_bytes(Quantize8 rule, size_t count, uint8_t* out, const In* in) {
  // Added to any float16, this leaves that number's 64ths in the low bits of the sum.
  constexpr float kAligner = 0x1.8p17f;
  constexpr int32_t kHalf = 1 << (kFractionBits - 1);
  const simd::Rebind<int16_t, simd::Tag<float>> narrow;

  const auto quantize = [=](auto values) {
    // Float16 has one NaN; the product's sign, which a NaN saturates by, is put back on it.
    const auto product = values * splat<float>(rule.inverse_step);
    // The largest float16, 65504, keeps the sum between 2^17 and 2^18, where a float's last bit is
    // worth 1/64. Products beyond it become infinities, which the saturating DemoteTo takes to the
    // int16 limit of their sign.
    const auto aligned = simd::CopySign(simd::round_to_float16(product), product) + splat<float>(kAligner);
    // The added half makes the shift round: 2.5 gives 160 + 32 = 192, so 3, and -2.5 gives -160 +
    // 32 = -128, so -2.
    const auto fixed = simd::bit_cast<int32_t>(aligned) - splat<int32_t>(std::bit_cast<int32_t>(kAligner) - kHalf);
    const auto steps = simd::DemoteTo(narrow, simd::ShiftRight<kFractionBits>(fixed));
    return simd::saturating_add(steps, simd::splat_like(steps, static_cast<int16_t>(rule.zero)));
  };
  simd::transform<float>(count, quantize, out, in);
}

}  // namespace

void Quantize8::operator()(size_t count, uint8_t* out, const float* in) const {
  quantize_to_bytes(*this, count, out, in);
}

void Quantize8::operator()(size_t count, uint8_t* out, const Float16* in) const {
  quantize_to_bytes(*this, count, out, in);
}

void Quantize16::operator()(size_t count, uint16_t* out, const float* in) const {
  const auto quantize = [*this](auto values) {
    const auto steps = values * splat<float>(inverse_step);
    // The zero is added only after truncation, so that both signs round alike: -2.5 becomes -3,
    // and with a zero of 100 the code is 97.
    const auto rounded = simd::truncate_to_int32(steps + simd::CopySign(splat<float>(0.5f), steps));
    return simd::saturating_add(rounded, splat<int32_t>(zero));
  };
  simd::transform<float>(count, quantize, out, in);
}

void Quantize16::operator()(size_t count, uint16_t* out, const Float16* in) const {
  const auto quantize = [*this](auto values) {
    // With the zero inside the sum, truncation is a floor from 0 up: -2.5 with a zero of 100 gives
    // 98.0, so 98.
    return simd::truncate_to_int32(values * splat<float>(inverse_step) + splat<float>(static_cast<float>(zero) + 0.5f));
  };
  simd::transform<float>(count, quantize, out, in);
}

FixedPointQuantize16::FixedPointQuantize16(float step, int32_t zero, bool signed_codes)
    : sign_bit_(signed_codes ? 0x8000 : 0), unsigned_zero_(wrapping_add(zero, sign_bit_)) {
  const auto steps_to_far_end =
      static_cast<float>(std::max<int64_t>(unsigned_zero_, int64_t{UINT16_MAX} - unsigned_zero_));
  int exponent = 0;
  const float significand = std::frexp(step, &exponent);
  // Turns a significand in Q30, aligned with the bound, into 64ths of a step. For a step of 0.5
  // and a far end of 65535, the bound is 32767.5 and the multiplier 2 * 2^(15 + 6) = 2^22. The
  // value 1 is then 2^30 >> 14 = 2^16, which gives 2^16 * 2^22 / 2^31 = 128, or 2 steps.
  const auto multiplier_for = [&](float bound) {
    return std::ldexp(1 / significand, biased_exponent(bound) - biased_exponent(step) + kFractionBits);
  };

  // The step's significand gives the bound where it can. For large steps that would cut codes off, and for small ones
  // it would need a multiplier of more than 32 bits.
  bound_ = std::abs(significand) * steps_to_far_end;
  if (step >= 1 || multiplier_for(bound_) >= 0x1p31f) bound_ = std::min(step * steps_to_far_end, FLT_MAX);
  multiplier_ = round_to<int32_t>(multiplier_for(bound_));
}

void FixedPointQuantize16::operator()(size_t count, uint16_t* out, const float* in) const {
  constexpr int32_t kLeadingOne = 1 << kFloatFractionBits;
  const auto quantize = [*this](auto values) {
    const auto word = splat<int32_t>;
    // The bits of non-negative floats are ordered like integers, so infinities and NaNs are cut to
    // the finite bound as well.
    const auto magnitude = simd::Min(simd::bit_cast<int32_t>(simd::Abs(values)), word(std::bit_cast<int32_t>(bound_)));
    const auto exponent = simd::ShiftRight<kFloatFractionBits>(magnitude);
    const auto significand = simd::ShiftLeft<7>((magnitude & word(kLeadingOne - 1)) | word(kLeadingOne));
    const auto with_sign =
        simd::IfNegativeThenElse(simd::bit_cast<int32_t>(values), simd::Neg(significand), significand);
    const auto aligned = with_sign >> simd::clamp(word(biased_exponent(bound_)) - exponent, 0, 31);
    // Zeros and subnormals have no leading one, so the one set above would be false for them; they
    // count as 0.
    const auto steps =
        simd::rounding_q31_multiply(simd::IfThenZeroElse(exponent == word(0), aligned), word(multiplier_));
    const auto code =
        simd::rounding_shift_right(steps + word(shift_left(unsigned_zero_, kFractionBits)), kFractionBits);
    // Signed codes were computed 32768 too high, and flipping the top bit takes that back.
    return simd::clamp(code, 0, UINT16_MAX) ^ word(sign_bit_);
  };
  simd::transform<float>(count, quantize, out, in);
}

void quantize_sf_to_u8(uint8_t* out, float inverse_step, int32_t zero, const float* in, size_t count) {
  Quantize8{inverse_step, zero}(count, out, in);
}

void quantize_sf_to_u16(uint16_t* out, float inverse_step, int32_t zero, const float* in, size_t count) {
  Quantize16{inverse_step, zero}(count, out, in);
}

}  // namespace kivra
