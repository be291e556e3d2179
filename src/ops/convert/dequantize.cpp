// Quantized tensors to floats. The variants differ in their last bits, and some use a step rounded to float16.

#include "kernels/elementwise/dequantize.h"

#include <cmath>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The step as a float16, where one holds it; a step beyond float16's range stays a float, so that the zero's code
// still gives 0 rather than 0 times infinity.
float float16_step(const Tensor& in) {
  // Rounding to float16 and back drops low bits: 0.1 becomes about 0.099976. A step of 70000 would
  // become infinity, so the next line returns 70000 itself.
  const float step = Float16(in.interface_scale());
  return std::isinf(step) ? in.interface_scale() : step;
}

// Shares `convert_reals` with the slow path of `dequantize_bytes`, so both give the same values
// for the same input.
GraphStatus dequantize_reference(Tensor& out, const Tensor& in, OsS slice) { return convert_reals(out, in, slice); }

// Three paths, chosen by the step, the signedness of the codes and the layout; each handles only
// the given slice.
template <typename Code>
GraphStatus dequantize_bytes(TensorOf<float>& out, const TensorOf<Code>& in, OsS slice) {
  // Below 2^120 a step times a code difference of up to 255 stays under 2^128, so it is finite in
  // a float. Infinite and NaN steps have the highest exponent and take the slow path too.
  constexpr int kHugeExponent = biased_exponent(0x1p120f);
  constexpr float kLargestBelowOne = 0x1.fffffep-1f;

  const float step = in.interface_scale();
  if (biased_exponent(step) >= kHugeExponent) {
    KIVRA_WARNING("dequantize", 61, "warning, very large scale on dequantize, will use slow path\n");
    return convert_reals(out, in, slice);
  }
  // Flat unsigned codes skip this choice and keep the full float step. For the others, a step of
  // 0.5 goes through float16, while 1.0 falls through to the last return.
  if (std::is_signed_v<Code> || !in.is_flat()) {
    const bool uses_float16 = step < kLargestBelowOne;
    KIVRA_DEBUG("dequantize", uses_float16 ? 262 : 151, "dequant_from_8_by_tile execute... dims=%s\n",
                dims_text(in).c_str());
    if (uses_float16) return map_runs(out, in, Dequantize{float16_step(in), in.interface_offset()}, slice);
  }
  return map_runs(out, in, DequantizeTiesAway{step, in.interface_offset()}, slice);
}

// Unlike the byte version, the step is used as it stands, whatever its size or the layout.
GraphStatus dequantize_words(TensorOf<float>& out, const TensorOf<uint16_t>& in, OsS slice) {
  KIVRA_DEBUG("dequantize", 584, "dequant_from_16_by_tile execute... dims=%s\n", dims_text(in).c_str());
  return map_runs(out, in, DequantizeTiesAway{in.interface_scale(), in.interface_offset()}, slice);
}

// The step stays a full float even when `Real` is Float16.
template <typename Real>
GraphStatus dequantize_words_in_float(TensorOf<Real>& out, const TensorOf<uint16_t>& in, OsS slice) {
  return map_runs(out, in, Dequantize{in.interface_scale(), in.interface_offset()}, slice);
}

// Zero points of 0 to 255 pass the narrowing to 16 bits unchanged.
GraphStatus dequantize_bytes_to_float16(TensorOf<Float16>& out, const TensorOf<uint8_t>& in, OsS slice) {
  return map_runs(out, in, Dequantize{float16_step(in), static_cast<int16_t>(in.interface_offset())}, slice);
}

using op_flags::kVector;

// Words to float exist twice: `Dequantize` uses the ties-away map, `Dequantize_better` the other
// one.
constexpr OpVariant kVariants[] = {
    {op<dequantize_reference>, {"Dequantize@ff.t"}},
    {op<dequantize_bytes<uint8_t>>, {"Dequantize@ff.{f,c}B", "Dequantize@Ff.{F,C}B"}, kVector},
    {op<dequantize_bytes<int8_t>>, {"Dequantize@ff.{f,c}b", "Dequantize@Ff.{F,C}b"}, kVector},
    {op<dequantize_words>, {"Dequantize@ff.{f,c}H", "Dequantize@Ff.{F,C}H"}, kVector},
    {op<dequantize_words_in_float<float>>, {"Dequantize_better@{ff.fH,ff.FH,Ff.FH}"}, kVector},
    {op<dequantize_words_in_float<Float16>>,
     {"Dequantize@{f,F}e.$1H", "Dequantize_{good,fallback}@{ce.cH,Ce.CH}"},
     kVector},
    {op<dequantize_bytes_to_float16>, {"Dequantize@{f,F}e.$1B", "Dequantize_good@{c,C}e.$1B"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
