// Floats to quantized tensors. The variants round differently; kernels/elementwise/quantize.h says how.

#include "kernels/elementwise/quantize.h"

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Passed to the debug log as line labels, not read from the source position. `trace` uses each
// value and the one after it, so 27 also takes 28 and 48 also takes 49.
constexpr int kReferenceLine = 27;
constexpr int kVectorLine = 48;

void trace(int line, const Tensor& out, const Tensor& in) {
  KIVRA_DEBUG("quantize", line, "quantize execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG("quantize", line + 1, "in=%p out=%p\n", address_of(in), address_of(out));
}

// The parameter changes only the label in the log; both instantiations convert through
// `convert_reals` alike.
template <int kTraceLine>
GraphStatus quantize_reference(Tensor& out, const Tensor& in, OsS slice) {
  trace(kTraceLine, out, in);
  return convert_reals(out, in, slice);
}

template <typename Code, typename Real>
GraphStatus quantize(TensorOf<Code>& out, const TensorOf<Real>& in, OsS slice) {
  using Rule = std::conditional_t<sizeof(Code) == 1, Quantize8, Quantize16>;
  // Float16 inputs run the same rule but log nothing.
  if constexpr (std::is_same_v<Real, float>) trace(kVectorLine, out, in);
  return map_runs(out, in, Rule{out.interface_scale_recip(), out.interface_offset()}, slice);
}

GraphStatus quantize_f_to_x16_tile(TensorOf<uint16_t>& out, const TensorOf<float>& in, OsS slice) {
  KIVRA_DEBUG("quantize", 182, "quant_to_16_by_tile execute... dims=%s\n", dims_text(in).c_str());
  // `uint16_t` is the element type for signed codes too, so the sign has to come from the dtype at
  // run time.
  const FixedPointQuantize16 rule(out.interface_scale(), out.interface_offset(), is_signed(out.dtype()));
  return map_runs(out, in, rule, slice);
}

// The second output shows what is left of the values in the first.
GraphStatus quantize_for_test(Tensor& quantized, Tensor& restored, const Tensor& in, OsS slice) {
  // Checked before the first conversion, so a mismatch leaves both outputs unwritten.
  if (!same_dims(quantized, restored)) return GraphStatus::ShapeMismatch;
  const GraphStatus status = convert_reals(quantized, in, slice);
  // Reads back the codes just written, with the same slice, so it must come second; if the first
  // conversion fails, `restored` is not touched.
  return failed(status) ? status : convert_reals(restored, quantized, slice);
}

using op_flags::kVector;

// The tensor types choose the rule as much as the name does: plain "Quantize" from `{f,F}f`
// reaches the templated `quantize` for `{f,F}H`, but the fixed-point form for `{c,C}H` and
// `{f,F}h`.
constexpr OpVariant kVariants[] = {
    {op<quantize_reference<kReferenceLine>>, {"Quantize_uint8@{f,F}B.{f,F}f", "Quantize@fB*2"}, kVector},
    {op<quantize_reference<kVectorLine>>, {"Quantize@FB*2"}, kVector},
    {op<quantize<uint8_t, float>>, {"Quantize{,_direct}@{f,F}B.{f,F}f"}, kVector},
    {op<quantize<uint16_t, float>>, {"Quantize{,_direct}@{f,F}H.{f,F}f"}, kVector},
    {op<quantize_f_to_x16_tile>,
     {"Quantize_tile@{f,F}H.{f,F}f", "Quantize{,_tile,.crt}@{c,C}H.{f,F}f", "Quantize{,_tile}@{f,F}h.{f,F}f"},
     kVector},
    {op<quantize<uint8_t, Float16>>,
     {"Quantize{,_good,_direct}@{f,F}B.{f,F}e", "Quantize{,_good,_direct,_fallback}@{cB.ce,CB.Ce}"},
     kVector},
    {op<quantize<uint16_t, Float16>>,
     {"Quantize{,_good,_direct}@{f,F}H.{f,F}e", "Quantize{,_good,_direct,_fallback}@{cH.ce,CH.Ce}"},
     kVector},
    {op<quantize_for_test>, {"QuantizeForTest@t*3"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
