// Arctangent of 16-bit codes in fixed point. A magnitude below 1 goes into a piecewise quadratic for atan on [0, 1);
// one of 1 or more into a piecewise polynomial for its reciprocal first, and the result is pi/2 less the arctangent of
// that. Angles are counted in units of 2^-15 radian before they are requantized.

#include <bit>

#include "kernels/arithmetic.h"
#include "kernels/segment_polynomial.h"
#include "ops/compare/angle_codes.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

constexpr int32_t kQuarterPi = 25736, kHalfPi = 51472;
constexpr int32_t kOne = 32768;  // a magnitude of 1, in units of 2^-15

// 16384 * (1 - m) / (1 + m) for m = z / 65536.
constexpr std::array<SegmentCoefficients, 5> kReciprocal = {{
    {18679, 6949, 2990, 1442},
    {-60251, -39399, -24428, -15430},
    {65114, 57804, 47061, 37201},
    {-65524, -64324, -60854, -56025},
    {32769, 32692, 32266, 31374},
}};

// a with 2 * (a + 150) close to atan(z / 65536) * 32768.
constexpr std::array<SegmentCoefficients, 3> kArctangent = {{
    {-1887, -4539, -5173, -4563},
    {33067, 35471, 36500, 34566},
    {-299, -568, -766, -1},
}};

struct AtanRule {
  float in_step;
  int32_t in_zero, out_zero;
  ShiftedFactor magnitude;
  AngleCodes codes;

  AtanRule(const Tensor& out, const Tensor& in)
      : in_step(in.interface().scale()),
        in_zero(static_cast<uint16_t>(in.interface().offset())),
        out_zero(static_cast<uint16_t>(out.interface().offset())),
        magnitude(ShiftedFactor::of(in.interface().scale() * 32768.0f, 1)),
        codes(out.interface().scale_recip(), out_zero) {}

  // The arctangent of a magnitude below 32768, in units of 2^-15.
  static int32_t angle(int64_t u) {
    const auto word = static_cast<uint32_t>(u);
    const int zeros = std::countl_zero(word);
    int32_t v = static_cast<int32_t>(word);
    if (zeros <= 16) {
      const auto n = static_cast<uint16_t>(static_cast<uint32_t>(uint64_t{word} << (zeros + 1)) >> 16);
      const int k = 16 - zeros;
      const int32_t p = evaluate(kReciprocal, n);
      v = static_cast<uint16_t>((k >= 16 ? 0 : p >> k) + (k >= 16 ? 0 : 16384 >> k));
    }
    if (v == kOne) return kQuarterPi;
    const auto w = static_cast<uint16_t>(v << 1);
    const int16_t a = saturate_cast<int16_t>(int32_t{evaluate(kArctangent, w)} + 150);
    const int32_t doubled = static_cast<uint16_t>(a << 1);
    return zeros <= 16 ? std::max(kHalfPi - doubled, 0) : doubled;
  }

  uint16_t operator()(uint16_t code) const {
    const bool negative = code < in_zero;
    const int64_t d = negative ? in_zero - code : code - in_zero;
    const int64_t scaled = saturate_cast<int32_t>(
        (int64_t{shift_left(static_cast<int32_t>(d), magnitude.left)} * magnitude.multiplier) >> 15);
    // From a magnitude of 32768 on, the fixed-point steps overflow; the angle is pi/2 there.
    const bool huge = static_cast<double>(d) * in_step >= kOne;
    const int32_t a = huge ? kHalfPi : angle(shift_right(scaled, magnitude.right));
    return codes(a, negative);
  }
};

GraphStatus arctangent(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(in), AtanRule(out, in), slice);
}

constexpr OpVariant kVariants[] = {
    {op<arctangent>, {"Atan_16@{f,F,c,C}H*2"}, op_flags::kVector | 0x40 | 0x2},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
