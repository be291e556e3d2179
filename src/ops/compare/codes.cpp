// Comparisons of quantized and integer tensors in integers, writing the bytes 1 and 0 whatever the output's
// quantization.
//
// Codes of 8 and 16 bits are compared by the real values they stand for, s * (q - z), without leaving integers. Under
// equal steps that is (q0 - z0) against (q1 - z1), exactly. Under unequal ones each side is 127 * (q - z), and the side
// with the smaller step is first multiplied by the ratio of the steps as a Q31 fraction of kScalingBase, the other by
// kScalingBase itself; products are floored. Scaling the smaller step keeps the fraction below one, so it never
// saturates and the comparison follows the real values either way round. Int32 elements are compared as they are
// stored, whatever quantization they carry.

#include <algorithm>

#include "kernels/arithmetic.h"
#include "ops/compare/relations.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

constexpr int32_t kDifferenceFactor = 127;
constexpr int32_t kScalingBase = 2147451392;  // 2^31 - 32256

// The multipliers of the two sides. Equal ones mean that the differences are compared as they are.
struct Scaling {
  int32_t first = 1;
  int32_t second = 1;

  static Scaling of(float first_step, float second_step) {
    if (first_step == second_step) return {};
    const auto fraction = [](float ratio) { return truncate_to<int32_t>(static_cast<double>(ratio) * kScalingBase); };
    if (second_step > first_step) return {fraction(first_step / second_step), kScalingBase};
    return {kScalingBase, fraction(second_step / first_step)};
  }

  bool scales() const { return first != second; }
};

// 127 * (code - zero), scaled by a Q31 multiplier and rounded towards minus infinity.
int32_t scaled_difference(int32_t code, int32_t zero, int32_t multiplier) {
  const int64_t product = static_cast<int64_t>(wrapping_mul(kDifferenceFactor, wrapping_sub(code, zero))) * multiplier;
  return saturate_cast<int32_t>(product >> 31);
}

template <typename V>
HWY_INLINE V ones_where(V x, auto mask) {
  return simd::IfThenElseZero(mask, simd::splat_like(x, 1));
}

// Compares x + shift with y, in lanes of `Lane`.
template <typename Lane, const Relation& kRelation, typename Code>
GraphStatus compare_shifted(TensorOf<uint8_t>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, int32_t shift,
                            OsS slice) {
  const Lane step = static_cast<Lane>(shift);
  return map_lanes<Lane>(
      out, std::tie(a, b),
      [=](auto x, auto y) {
        if constexpr (std::is_unsigned_v<Lane>)
          return ones_where(x, Holds<kRelation>()(x, y));
        else
          return ones_where(x, Holds<kRelation>()(x + simd::splat_like(x, step), y));
      },
      slice);
}

template <typename Code, const Relation& kRelation>
GraphStatus compare_codes(TensorOf<uint8_t>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, OsS slice) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  const int32_t zero_a = static_cast<uint16_t>(a.interface().offset());
  const int32_t zero_b = static_cast<uint16_t>(b.interface().offset());
  const Scaling scaling = Scaling::of(a.interface().scale(), b.interface().scale());
  if (scaling.scales()) {
    const auto compare = [=](Code x, Code y) -> uint8_t {
      return Holds<kRelation>()(scaled_difference(x, zero_a, scaling.first),
                                scaled_difference(y, zero_b, scaling.second));
    };
    return map_elements(out, std::tie(a, b), compare, slice);
  }
  // (x - zero_a) against (y - zero_b) is (x + shift) against y.
  const int32_t shift = zero_b - zero_a;
  if (shift == 0) return compare_shifted<Code, kRelation>(out, a, b, 0, slice);
  if constexpr (sizeof(Code) == 1) {
    // Beyond a code's range a larger shift changes no outcome, and within it the sums fit 16 bits.
    return compare_shifted<int16_t, kRelation>(out, a, b, std::clamp(shift, -256, 256), slice);
  } else {
    return compare_shifted<int32_t, kRelation>(out, a, b, shift, slice);
  }
}

template <const Relation& kRelation>
GraphStatus compare_words(TensorOf<uint8_t>& out, const TensorOf<int32_t>& a, const TensorOf<int32_t>& b, OsS slice) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes<int32_t>(
      out, std::tie(a, b), [](auto x, auto y) { return ones_where(x, Holds<kRelation>()(x, y)); }, slice);
}

using op_flags::kVector;

#define KIVRA_COMPARISON_ROWS(kName, kRelation)                                                            \
  {op<compare_codes<uint8_t, kRelation>>, {kName "@{c,C}B*3", kName "@{f,F}B*3"}, kVector},                \
      {op<compare_codes<uint16_t, kRelation>>, {kName "@{c,C}B.$1H*2", kName "@{f,F}B.$1H*2"}, kVector}, { \
    op<compare_words<kRelation>>, {kName "@{c,C}B.$1i*2", kName "@{f,F}B.$1i*2"}, kVector                  \
  }

constexpr OpVariant kVariants[] = {
    KIVRA_COMPARISON_ROWS("Equal", kEqual),
    KIVRA_COMPARISON_ROWS("NotEqual", kNotEqual),
    KIVRA_COMPARISON_ROWS("Less", kLess),
    KIVRA_COMPARISON_ROWS("LessEqual", kLessEqual),
    KIVRA_COMPARISON_ROWS("Greater", kGreater),
    KIVRA_COMPARISON_ROWS("GreaterEqual", kGreaterEqual),
    // A crouton against a flat tensor of the same codes.
    {op<compare_codes<uint8_t, kEqual>>, {"Equal@cB*2.fB"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
