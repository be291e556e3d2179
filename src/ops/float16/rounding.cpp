// Float16 ops that work on sign bits and integer parts: absolute value, negation, ceiling, floor, rounding and sign.
//
// The vector forms change bit patterns, so NaNs keep their payloads; the reference forms compute in float and give a
// quiet NaN for one. On every other input the two agree.
#include <cmath>

#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// What map_reference needs for its warning: the tag and line number to log under, and the op's
// name for the message. The reference ops fill it with string literals, so the bare pointers stay
// valid.
struct Reference {
  const char* source;
  int line;
  const char* name;
};

// Shared body of the five reference ops. The function works on a float, and the result is rounded
// back to float16. That last step loses nothing here: a float16 of magnitude 1024 or more is
// already whole, and smaller ones round to integers that float16 holds exactly.
template <typename Function>
GraphStatus map_reference(const Reference& reference, TensorOf<Float16>& out, const TensorOf<Float16>& in,
                          Function function) {
  // Checked before the warning, so a mismatch neither logs nor writes.
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  // Logged once for each call, outside the element walk.
  KIVRA_WARNING(reference.source, reference.line, "Executing elementwise %s reference code!\n", reference.name);
  return map_elements(out, in, [=](Float16 x) { return Float16(function(float{x})); });
}

// Clearing the top bit leaves exponent and fraction alone: 0xC000 (-2) becomes 0x4000 (2), and
// 0x8000 (-0) becomes 0.
GraphStatus absolute(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return words & simd::splat_like(words, 0x7FFF); });
}

// Flipping the top bit also turns 0 into -0, which subtracting from zero would not do.
GraphStatus negate(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return words ^ simd::splat_like(words, 0x8000); });
}

GraphStatus ceiling(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return simd::float16_ceil(words); });
}

GraphStatus floor_of(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return simd::float16_floor(words); });
}

GraphStatus round_to_even(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return simd::float16_round(words); });
}

// Sign has a vector form alone, with no reference to compare it against.
GraphStatus sign_of(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_float16<uint16_t>(out, in, [](auto words) { return simd::float16_sign(words); });
}

GraphStatus absolute_reference(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_reference({"fp16_abs", 20, "abs"}, out, in, [](float x) { return std::fabs(x); });
}

GraphStatus negate_reference(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_reference({"fp16_elementwiseneg", 22, "negative"}, out, in, [](float x) { return -x; });
}

// Results between -1 and 0 keep their sign: -0.5 gives -0, or 0x8000, not 0.
GraphStatus ceiling_reference(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_reference({"fp16_elementwiseceil", 20, "ceil"}, out, in, [](float x) { return std::ceil(x); });
}

GraphStatus floor_reference(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_reference({"fp16_elementwisefloor", 20, "floor"}, out, in, [](float x) { return std::floor(x); });
}

// nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives
// 4. std::round would give 3 for 2.5 and part from round_to_even.
GraphStatus round_reference(TensorOf<Float16>& out, const TensorOf<Float16>& in) {
  return map_reference({"fp16_elementwiseround", 20, "round"}, out, in, [](float x) { return std::nearbyint(x); });
}

using op_flags::kVector;

// Reference forms carry ".ref" in names of their own, so they stay distinct from the vector forms.
constexpr OpVariant kVariants[] = {
    {op<absolute_reference>, {"ElementwiseAbs.fp16.ref@fe*2"}, kVector},
    {op<absolute>, {"ElementwiseAbs.fp16@{f,c}e*2", "ElementwiseAbs.fp16.tcm@{F,C}e*2"}, kVector},
    {op<negate_reference>, {"ElementwiseNeg.fp16.ref@fe*2"}, kVector},
    {op<negate>,
     {"ElementwiseNeg.fp16@{f,F,c}e*2", "ElementwiseNeg.fp16@{Ce.ce,ce.Ce}", "ElementwiseNeg.fp16.tcm@Ce*2"},
     kVector},
    {op<ceiling_reference>, {"ElementwiseCeil.fp16.ref@fe*2"}, kVector},
    {op<ceiling>, {"ElementwiseCeil.fp16@{f,c}e*2", "ElementwiseCeil.fp16.tcm@{F,C}e*2"}, kVector},
    {op<floor_reference>, {"ElementwiseFloor.fp16.ref@fe*2"}, kVector},
    {op<floor_of>, {"ElementwiseFloor.fp16@{f,c}e*2", "ElementwiseFloor.fp16.tcm@{F,C}e*2"}, kVector},
    {op<round_reference>, {"ElementwiseRound.fp16.ref@fe*2"}, kVector},
    {op<round_to_even>, {"ElementwiseRound.fp16@{f,c}e*2", "ElementwiseRound.fp16.tcm@{F,C}e*2"}, kVector},
    {op<sign_of>, {"ElementWiseSign_fp16@{f,F,c,C}e*2"}, kVector},
};
// Nothing calls this object; constructing it hands over the table.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
