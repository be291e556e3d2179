// Float16 infinity test and clamped ReLU.
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/float16_math.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The DSP's two forms read their switches apart: the reference form turns a sign on only for a switch of exactly 1,
// the vector form for any switch but 0. Both truncate the switch first.
struct InfinitySwitches {
  int32_t positive;
  int32_t negative;

  static InfinitySwitches of(const Tensor& positive, const Tensor& negative) {
    return {truncate_to<int32_t>(scalar<float>(positive)), truncate_to<int32_t>(scalar<float>(negative))};
  }
};

// Flags quantized through the output's interface.
GraphStatus is_infinite_reference(TensorOf<uint8_t>& out, const TensorOf<Float16>& in, const Tensor& positive,
                                  const Tensor& negative) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const InfinitySwitches switches = InfinitySwitches::of(positive, negative);
  const float zero = static_cast<float>(out.interface_offset()), step = out.interface_scale_recip();
  return map_elements(out, in, [=](Float16 x) -> uint8_t {
    const bool infinite = (x.bits() & 0x7FFF) == Float16::kInfinityBits;
    const bool sign = (x.bits() & Float16::kSignBit) != 0;
    const bool flag = infinite && (sign ? switches.negative == 1 : switches.positive == 1);
    return static_cast<uint8_t>(std::clamp(std::nearbyint(zero + (flag ? step : 0.0f)), 0.0f, 255.0f));
  });
}

// Raw bytes 0 and 1, by one mask and one compare for the run.
GraphStatus is_infinite(TensorOf<uint8_t>& out, const TensorOf<Float16>& in, const Tensor& positive,
                        const Tensor& negative) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const InfinitySwitches switches = InfinitySwitches::of(positive, negative);
  const bool both = switches.positive != 0 && switches.negative != 0;
  const uint16_t mask = both ? 0x7FFF : switches.positive != 0 || switches.negative != 0 ? 0xFFFF : 0;
  const uint16_t compare = both || switches.positive != 0 ? 0x7C00 : 0xFC00;
  return map_lanes<uint16_t>(out, in, [=](auto words) {
    const auto one = simd::splat_like(words, 1);
    return simd::IfThenElseZero((words & simd::splat_like(words, mask)) == simd::splat_like(words, compare), one);
  });
}

// min(max(x, low), high) in float16, the bounds narrowed to float16. A NaN operand, x first, gives itself, quiet.
GraphStatus clamped_relu(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& low_tensor,
                         const Tensor& high_tensor) {
  KIVRA_DEBUG("fp16_relu", 22, "reluxy execute... dims=(%ux%ux%ux%u)\n", in.dim(kBatch), in.dim(kHeight),
              in.dim(kWidth), in.dim(kDepth));
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float low = Float16(scalar<float>(low_tensor)), high = Float16(scalar<float>(high_tensor));
  return map_lanes(out, in, [=](auto x) {
    const auto lower = simd::splat<float>(low), upper = simd::splat<float>(high);
    const auto pick = [](auto a, auto b, auto take_b) {  // a NaN a, else a NaN b, else b where asked
      return simd::IfThenElse(simd::IsNaN(a), a, simd::IfThenElse(simd::Or(simd::IsNaN(b), take_b), b, a));
    };
    const auto raised = pick(x, lower, x < lower);
    return pick(raised, upper, raised > upper);
  });
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<is_infinite_reference>, {}, 0, {"IsInf.ref@[c,C]B.[c,C]e.t*2"}},
    {op<is_infinite>, {}, kVector, {"IsInf.opt@[c,C]B.[c,C]e.t*2"}},
    {op<clamped_relu>, {"ReluMinMax.fp16@{c,f}e*2.t*2", "ReluMinMax.fp16.tcm@{C,F}e*2.t*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
