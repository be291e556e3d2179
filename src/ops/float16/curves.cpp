// Float16 softplus, square roots and the trigonometric functions.
#include <cmath>

#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The two scalars are read and turned into terms once, before the walk; the lambda captures the
// terms by value, so each lane works from the same ones.
GraphStatus softplus(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& beta, const Tensor& threshold) {
  const SoftplusTerms terms = SoftplusTerms::of(scalar<float>(beta), scalar<float>(threshold));
  return map_float16(out, in, [=](auto x) { return simd::float16_softplus(x, terms); });
}

// True where the padding before the data is a whole number of 8 x 4 x 32 blocks in height, width
// and depth: pads of 8, 4 and 0 pass, a height pad of 4 fails. Batch padding plays no part.
bool starts_blocks(const Tensor& tensor) {
  return tensor.pad(kHeight) % 8 == 0 && tensor.pad(kWidth) % 4 == 0 && tensor.pad(kDepth) % 32 == 0;
}

// Fixed per table row, not read from the tensor: rows with c or C in their signature use kBlocks,
// those with f or F use kFlat.
enum class Layout { kFlat, kBlocks };

// Blocks whose elements both lie away from the start of a block go by the root of the magnitude in float, with a
// warning, as on the DSP; everything else by the estimate and its Newton steps.
template <bool kReciprocal, Layout kLayout>
GraphStatus root(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  // Tested first, so a mismatch returns before either warning is logged.
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  // One aligned tensor of the two is enough to stay on the lane path, and a kFlat instantiation
  // never leaves it.
  if (kLayout == Layout::kBlocks && !starts_blocks(in) && !starts_blocks(out)) {
    KIVRA_WARNING("fp16_sqrt_rsqrt", 88, "fp16_sqrt_rsqrt is falling back due to crouton padding!\n");
    KIVRA_WARNING("fp16_sqrt_rsqrt", 20, "FP16 sqrt_rsqrt using slow path!!\n");
    return map_elements(out, in, [](Float16 x) {
      // The sign is dropped before the root: -4.0 gives 2.0, or 0.5 for the reciprocal, and either
      // zero gives a reciprocal of +infinity.
      const float magnitude = std::sqrt(std::abs(float{x}));
      return Float16(kReciprocal ? 1.0f / magnitude : magnitude);
    });
  }
  return map_lanes(out, in, [](auto x) { return simd::float16_root<kReciprocal>(x); });
}

template <bool kCosine>
GraphStatus sin_cos(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16(out, in, [](auto x) { return simd::float16_sin_cos<kCosine>(x); });
}

GraphStatus arcsine(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16(out, in, [](auto x) { return simd::float16_asin(x); });
}

GraphStatus arctangent(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16(out, in, [](auto x) { return simd::float16_atan(x); });
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<softplus>, {"Softplus_fp16@{c,C,f,F}e*2.t*2"}, kVector},
    {op<root<false, Layout::kFlat>>, {"Sqrt.fp16@fe*2", "Sqrt.fp16.tcm@Fe*2"}, kVector},
    {op<root<false, Layout::kBlocks>>, {"Sqrt.fp16@ce*2", "Sqrt.fp16.tcm@Ce*2"}, kVector},
    {op<root<true, Layout::kFlat>>, {"RSqrt.fp16@fe*2", "RSqrt.fp16.tcm@Fe*2"}, kVector},
    {op<root<true, Layout::kBlocks>>, {"RSqrt.fp16@ce*2", "RSqrt.fp16.tcm@Ce*2"}, kVector},
    {op<sin_cos<false>>, {"Sin_fp16@{f,F,c,C}e*2"}, kVector},
    {op<sin_cos<true>>, {"Cos_fp16@{f,F,c,C}e*2"}, kVector},
    {op<arcsine>, {"Asin.fp16@ce*2", "Asin.fp16.tcm@Ce*2"}, kVector},
    {op<arctangent>, {"Atan_fp16@{f,c}e*2", "Atan_fp16.tcm@{F,C}e*2"}, kVector},
};
// Its constructor receives the table during static initialization; kVariants is constexpr, so it
// is ready by then.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
