// Float16 reciprocals: of every element by a cubic in fixed point, and of a tensor's first element by division.
#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

GraphStatus reciprocal(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return simd::float16_reciprocal(words); });
}

// Writes 1 / x for the first element x, and nothing else. A zero, a NaN and an infinite result are written, with a
// warning.
GraphStatus scalar_reciprocal(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  if (in.element_count() == 0 || out.element_count() == 0) return GraphStatus::ShapeMismatch;
  const IndexN first = IndexN::filled(4, 0), one = IndexN::filled(4, 1);
  const auto divide = [](Float16 x) {
    const uint16_t magnitude = x.bits() & 0x7FFF;
    if (magnitude == 0) {
      KIVRA_WARNING("fp16_div", 201, "the scalar divisor is a zero...\n");
    } else if (magnitude > Float16::kInfinityBits) {
      KIVRA_WARNING("fp16_div", 205, "the scalar divisor is a nan...\n");
    }
    const Float16 result = Float16(1.0f) / x;
    if ((result.bits() & 0x7FFF) == Float16::kInfinityBits) {
      KIVRA_WARNING("fp16_div", 215, "the division by this scalar divisor is an inf...\n");
    }
    return result;
  };
  return map_elements(View<Float16>(Region(out).window(first, one)), View<const Float16>(Region(in).window(first, one)),
                      divide);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<reciprocal>, {"Recip.fp16{,^010}@{f,c}e*2", "Recip.fp16.tcm{,^010}@{F,C}e*2"}, kVector},
    {op<scalar_reciprocal>, {"Scalar_recip.fp16@{f,c}e*2", "Scalar_recip.fp16.tcm@{c,F,C}e*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
