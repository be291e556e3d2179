// Quantized division and floor division. The last operand only says which inputs are broadcast, as their shapes do.

#include "kernels/elementwise/quotient.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Divides one quantized tensor by another, element by element, giving either the nearest output
// code or a quotient floored to a whole number. The registered functions only log and then call
// divide_codes. It reads zeros and scales from the tensors at run time, packs them into a rule and
// lets map_runs apply that rule to the slice.
enum class Result { kNearest, kFloored };

template <Result kResult, typename Code>
GraphStatus divide_codes(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, OsS slice) {
  // Designators must follow the declaration order of QuotientZeros, so b comes before a.
  const QuotientZeros zeros{.b = static_cast<uint16_t>(b.interface_offset()),
                            .a = static_cast<uint16_t>(a.interface_offset())};
  // Turns a quotient of zero-free codes into a real one. With steps 0.5 and 0.25, codes 6 and 3
  // above their zeros are 3.0 and 0.75: 6 / 3 * 2 = 4.
  const float ratio = a.interface_scale() * b.interface_scale_recip();
  if constexpr (kResult == Result::kFloored) {
    // The two factors stay apart because the floor belongs between them. A real quotient of 2.6
    // with an output step of 0.5 must give 2, or 4 steps; a merged factor would give 5.2 steps.
    const FlooredQuotient rule{zeros, out.interface_offset(), Q15Factor::of(ratio),
                               Q15Factor::of(out.interface_scale_recip())};
    return map_runs(out, std::tie(a, b), rule, slice);
  } else {
    // Nothing happens between the two scalings here, so one factor covers both.
    const Quotient rule{zeros, out.interface_offset(), Q15Factor::of(ratio * out.interface_scale_recip())};
    return map_runs(out, std::tie(a, b), rule, slice);
  }
}

template <Result kResult, typename Code>
GraphStatus q_div_opt(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, const Tensor&, OsS slice) {
  KIVRA_DEBUG("q_div", 42, "===>using q_div vectorized implementation\n");
  return divide_codes<kResult>(out, a, b, slice);
}

template <Result kResult>
GraphStatus q_div_flat(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b, const Tensor&,
                       OsS slice) {
  KIVRA_DEBUG("q_div", 141, " Div (flat) execute... dims=%s\n", dims_text(out).c_str());
  return divide_codes<kResult>(out, a, b, slice);
}

using op_flags::kVector;

// Nearest and floored rows come in pairs with the same operand patterns.
constexpr OpVariant kVariants[] = {
    {op<q_div_opt<Result::kNearest, uint8_t>>,
     {"Div.exe@{f,F,c,C,w,W}B*3.fi", "Div.exe@{FB*2.fB,FB.fB.FB,CB*2.cB,CB*2.fB}.fi", "Div.exe@{c,w}B.fB*2.fi",
      "Div.exe@{c,w}B*2.fB.fi", "Div.exe@{c,w}B.fB.$1B.fi", "Div.exe@fB.{cB.fB,fB.cB,wB.fB,fB.wB}.fi"},
     kVector},
    {op<q_div_opt<Result::kFloored, uint8_t>>,
     {"FloorDiv.exe@{f,F,c,C,w,W}B*3.fi", "FloorDiv.exe@{FB*2.fB,FB.fB.FB,CB*2.cB,CB*2.fB}.fi",
      "FloorDiv.exe@{c,w}B.fB*2.fi", "FloorDiv.exe@{c,w}B*2.fB.fi", "FloorDiv.exe@{c,w}B.fB.$1B.fi",
      "FloorDiv.exe@fB.{cB.fB,fB.cB,wB.fB,fB.wB}.fi"},
     kVector},
    {op<q_div_opt<Result::kNearest, uint16_t>>, {"Div.exe@{f,F,c,C}H*3.fi", "Div.exe@CH.{CH.fH,fH.CH}.fi"}, kVector},
    {op<q_div_opt<Result::kFloored, uint16_t>>,
     {"FloorDiv.exe@{f,F,c,C}H*3.fi", "FloorDiv.exe@CH.{CH.fH,fH.CH}.fi"},
     kVector},
    {op<q_div_flat<Result::kNearest>>, {"Div.exe_flat@{fB*3,FB*3,FB*2.fB,FB.fB.FB}.fi"}, kVector},
    {op<q_div_flat<Result::kFloored>>, {"FloorDiv.exe_flat@{fB*3,FB*3,FB*2.fB,FB.fB.FB}.fi"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
