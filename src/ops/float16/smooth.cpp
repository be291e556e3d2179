// Float16 hard sigmoid, hard swish, ELU and GELU.
#include <cmath>

#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The slope as a float16, the offset as it comes.
GraphStatus hard_sigmoid(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& slope_tensor,
                         const Tensor& offset_tensor) {
  KIVRA_DEBUG("fp16_hardsigmoid", 69, "Hardsigmoid, dims=%ux%ux%ux%u\n", in.dim(kBatch), in.dim(kHeight),
              in.dim(kWidth), in.dim(kDepth));
  // The slope goes to float16 and back before use, so 0.2 reaches the kernel as 0.199951171875,
  // while an offset of 0.5 or any other float keeps its full precision.
  const float slope = Float16(scalar<float>(slope_tensor)), offset = scalar<float>(offset_tensor);
  return map_float16(out, in, [=](auto x) { return simd::float16_hard_sigmoid(x, slope, offset); });
}

GraphStatus hard_swish(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  KIVRA_DEBUG("fp16_hardswish", 24, "hardswish execute... dims=(%ux%ux%ux%u)\n", in.dim(kBatch), in.dim(kHeight),
              in.dim(kWidth), in.dim(kDepth));
  return map_float16(out, in, [](auto x) { return simd::float16_hard_swish(x); });
}

// Alpha is the first float of its tensor.
GraphStatus elu(TensorOf<Float16>& out, const TensorOf<Float16>& in, const FlatTensor<float>& alpha_tensor) {
  // An empty tensor has no element 0 to read, so the op ends here with the output untouched;
  // elements after the first are ignored.
  if (alpha_tensor.element_count() == 0) return GraphStatus::ShapeMismatch;
  const float alpha = alpha_tensor.elements()[0];
  return map_float16(out, in, [=](auto x) { return simd::float16_elu(x, alpha); });
}

GraphStatus gelu(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  KIVRA_DEBUG("fp16_gelu", 45, "gelu execute... dims=(%ux%ux%ux%u)\n", in.dim(kBatch), in.dim(kHeight), in.dim(kWidth),
              in.dim(kDepth));
  // Unlike the other maps here, this one names uint16_t as its element type.
  return map_float16<uint16_t>(out, in, [](auto words) { return simd::float16_gelu(words); });
}

// The exact form in double precision, for tensors of any type.
GraphStatus gelu_reference(Tensor& out, const Tensor& in) {
  // Logged ahead of the shape check, so a refused call warns too.
  KIVRA_WARNING("fp16_gelu", 25, "FP16 gelu using slow path!!\n");
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_reals(out, std::tie(in), [](float x) {
    // Widened first, so that erf and the product run in double and only the result is rounded to
    // float.
    const double v = x;
    // The divisor is the square root of 2. For v = 1, erf(0.7071) is about 0.6827, giving 0.5 *
    // 1.6827 = 0.8413; for v = -10, erf is -1 and the sum cancels to zero.
    return static_cast<float>((0.5 * v) * (std::erf(v / 1.4142135623730951) + 1.0));
  });
}

using op_flags::kExtra;
using op_flags::kVector;

// Both Gelu rows share their names and differ in the operand signature: "e" operands in c or C
// layout for gelu, "t" operands for gelu_reference.
constexpr OpVariant kVariants[] = {
    {op<hard_sigmoid>, {"Hardsigmoid_fp16@{c,C,f,F}e*2.t*2"}, kExtra | kVector},
    {op<hard_swish>, {"Hardswish.fp16@ce*2", "Hardswish.fp16.tcm@Ce*2"}, kVector},
    {op<elu>, {"Elu.fp16@{f,c}e*2.ff", "Elu.fp16.tcm@{F,C}e*2.ff"}, kVector},
    {op<gelu>, {"Gelu.fp16@ce*2", "Gelu.fp16.tcm@Ce*2"}, kVector},
    {op<gelu_reference>, {"Gelu.fp16@t*2", "Gelu.fp16.tcm@t*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
