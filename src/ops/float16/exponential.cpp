// Float16 exponential, logarithm and logit, computed in float between the float16 load and store.
#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

GraphStatus exponential(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16(out, in, [](auto x) { return float16_exp(x); });
}

GraphStatus logarithm(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16(out, in, [](auto x) { return simd::float16_log(x); });
}

// log(c) - log(1 - c) for x clamped to [eps, 1 - eps], each logarithm rounded to float16. A NaN stays a NaN.
GraphStatus logit(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& epsilon) {
  const float eps = scalar<float>(epsilon);
  const float low = Float16(eps), high = Float16(1.0f - eps);
  return map_float16(out, in, [=](auto x) { return simd::float16_logit(x, low, high); });
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<exponential>, {"ElementWiseExp.fp16@ce*2", "ElementWiseExp.fp16.tcm@Ce*2"}, kVector},
    {op<logarithm>, {"fp16_log@{f,F,c,C}e*2"}, kVector},
    {op<logit>, {"Logit_fp16@fe*2.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
