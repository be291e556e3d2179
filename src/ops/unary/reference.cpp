// The reference unary ops: seventeen element functions on float32 values, applied one element at a time.
//
// The untyped variants read and write through the tensors' interfaces and serve every type. The float variants walk
// the elements directly, and the quantized ones dequantize each code with the input's encoding, apply the function in
// float and store the code that the output's encoding gives for the result: the highest code for +infinity, 0 for
// -infinity and for NaN.

#include "ops/unary/element_functions.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Logs the op and checks its shapes. The output must have the input's dims, which the graph fixed when it loaded, so
// that no element is written outside it.
template <typename Function>
GraphStatus opening(const Tensor& out, const Tensor& in) {
  if (in.rank() != 4) return KIVRA_FAIL(GraphStatus::ShapeMismatch, "unary", 26, "rank not 4\n");
  KIVRA_DEBUG("unary", 28, "%s execute... dims=%s \n", Function::name, dims_text(in).c_str());
  KIVRA_DEBUG("unary", 30, "ins=%p out=%p\n", address_of(in), address_of(out));
  if (!same_dims(out, in)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "unary", 32, "output %s is not the input's %s\n",
                      dims_text(out).c_str(), dims_text(in).c_str());
  }
  return GraphStatus::Ok;
}

template <typename Function>
GraphStatus on_reals(Tensor& out, const Tensor& in, OsS slice) {
  if (const GraphStatus status = opening<Function>(out, in); status != GraphStatus::Ok) return status;
  return map_reals(out, std::tie(in), Function(), slice);
}

template <typename Function>
GraphStatus on_floats(TensorOf<float>& out, const TensorOf<float>& in, OsS slice) {
  if (const GraphStatus status = opening<Function>(out, in); status != GraphStatus::Ok) return status;
  return map_elements(out, in, Function(), slice);
}

template <typename Function, typename Code>
GraphStatus on_codes(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  if (const GraphStatus status = opening<Function>(out, in); status != GraphStatus::Ok) return status;
  const Interface& from = in.interface();
  const Interface& to = out.interface();
  const auto requantized = [&from, &to](Code code) {
    return to.convert_from_float<Code>(Function()(from.convert_to_float(code)));
  };
  return map_elements(out, in, requantized, slice);
}

using op_flags::kVector;
using namespace unary;

constexpr OpVariant kVariants[] = {
    {op<on_reals<Exp>>, {"Exp@t*2"}, kVector},
    {op<on_floats<Exp>>, {"Exp@ff*2"}, kVector},
    {op<on_codes<Exp, uint8_t>>, {"Exp@{f,c}B*2"}, kVector},
    {op<on_reals<Abs>>, {"Abs@t*2"}, kVector},
    {op<on_floats<Abs>>, {"Abs@{f,F}f*2"}, kVector},
    {op<on_reals<Neg>>, {"Neg@t*2"}, kVector},
    {op<on_floats<Neg>>, {"Neg@{f,F}f*2"}, kVector},
    {op<on_reals<LogicalNot>>, {"LogicalNot@t*2"}, kVector},
    {op<on_floats<LogicalNot>>, {"LogicalNot@{f,F}f*2"}, kVector},
    {op<on_reals<Sqrt>>, {"Sqrt@t*2"}, kVector},
    {op<on_floats<Sqrt>>, {"Sqrt@ff*2"}, kVector},
    {op<on_reals<Ceil>>, {"Ceil@t*2"}, kVector},
    {op<on_floats<Ceil>>, {"Ceil@{f,F}f*2"}, kVector},
    {op<on_reals<Floor>>, {"Floor@t*2"}, kVector},
    {op<on_floats<Floor>>, {"Floor@{f,F}f*2"}, kVector},
    {op<on_reals<RoundAwayFromZero>>, {"Round_afz@t*2"}, kVector},
    {op<on_floats<RoundAwayFromZero>>, {"Round_afz@{f,F}f*2"}, kVector},
    {op<on_reals<RoundToEven>>, {"Round_te@t*2"}, kVector},
    {op<on_floats<RoundToEven>>, {"Round_te@{f,F}f*2"}, kVector},
    {op<on_reals<Tanh>>, {"Tanh@t*2"}, kVector},
    {op<on_codes<Tanh, uint16_t>>, {"Tanh@{f,F,c,C}H*2"}, kVector},
    {op<on_floats<Tanh>>, {"Tanh@{f,F}f*2"}, kVector},
    {op<on_reals<Sigmoid>>, {"Sigmoid@t*2"}, kVector},
    {op<on_codes<Sigmoid, uint16_t>>, {"Sigmoid@{f,F,c,C}H*2"}, kVector},
    {op<on_floats<Sigmoid>>, {"Sigmoid@{f,F}f*2"}, kVector},
    {op<on_reals<Reciprocal>>, {"Reciprocal@t*2"}, kVector},
    {op<on_floats<Reciprocal>>, {"Reciprocal@{f,F}f*2"}, kVector},
    {op<on_reals<ReciprocalSqrt>>, {"RSqrt@t*2"}, kVector},
    {op<on_floats<ReciprocalSqrt>>, {"RSqrt@{f,F}f*2"}, kVector},
    {op<on_reals<HardSwish>>, {"HardSwish@t*2"}, kVector},
    {op<on_floats<HardSwish>>, {"HardSwish@{f,F}f*2"}, kVector},
    {op<on_reals<Log>>, {"Log@t*2"}, kVector},
    {op<on_floats<Log>>, {"Log@{f,F}f*2"}, kVector},
    {op<on_reals<Sin>>, {"Sin@t*2"}, kVector},
    {op<on_codes<Sin, uint16_t>>, {"Sin@{f,F,c,C}H*2"}, kVector},
    {op<on_floats<Sin>>, {"Sin@{f,F}f*2"}, kVector},
    {op<on_reals<Cos>>, {"Cos@t*2"}, kVector},
    {op<on_codes<Cos, uint16_t>>, {"Cos@{f,F,c,C}H*2"}, kVector},
    {op<on_floats<Cos>>, {"Cos@{f,F}f*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
