// The cumulative sums element by element: CumSum of any tensor through its elements' interfaces, of flat and blocked
// 16-bit codes and of flat 8-bit ones in VTCM, and CumSum_5d of flat five-dimensional codes.
//
// Quantized codes add their real values in float, requantized at every step. An int32 output holds exact sums, also
// in the form for any tensor, where other outputs go through floats.

#include "ops/cumulative/reference.h"

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"

namespace kivra::cumulative {
namespace {

// Reals through the interfaces of any element type.
struct RealSteps {
  float zero() const { return 0.0f; }
  float start(float x) const { return x; }
  float add(float x, float y) const { return x + y; }
};

// Typed views of every axis of a tensor, as the walk of lines sees it.
template <typename T>
View<T> all_axes_of(std::conditional_t<std::is_const_v<T>, const Tensor, Tensor>& tensor) {
  return View<T>(tensor.rank() > Index4::kAxes ? Region::all_axes(tensor) : Region(tensor));
}

GraphStatus sum_any(Tensor& out, const Tensor& in, const Tensor& axis, const Tensor& exclusive, const Tensor& reverse) {
  KIVRA_WARNING("cumsum", 186, "cumsum using reference implementation!\n");
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<ScanOrder> order = read_scan_order(axis, exclusive, reverse, std::min<size_t>(in.rank(), 4));
  if (!order) return GraphStatus::BadInput;
  if (out.interface().dtype() != DType::Int32) return scan_lines(out, in, *order, RealSteps{});
  // Int32 sums stay exact: an int32 input adds its integers and any other its real values.
  View<int32_t> sums = all_axes_of<int32_t>(out);
  if (in.interface().dtype() == DType::Int32) {
    return scan_lines(sums, all_axes_of<const int32_t>(in), *order, IntegerSteps{});
  }
  return scan_lines(sums, in, *order, IntegerSteps{});
}

template <typename Out, typename In>
GraphStatus sum_codes(TensorOf<Out>& out, const TensorOf<In>& in, const Tensor& axis, const Tensor& exclusive,
                      const Tensor& reverse) {
  KIVRA_WARNING("cumsum", 186, "cumsum using reference implementation!\n");
  return sum_by_reference(out, in, axis, exclusive, reverse);
}

template <typename Out, typename In>
GraphStatus sum_codes_5d(TensorOf<Out>& out, const TensorOf<In>& in, const Tensor& axis, const Tensor& exclusive,
                         const Tensor& reverse) {
  return sum_by_reference(out, in, axis, exclusive, reverse);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<sum_any>, {"CumSum@t*2.fi.fB*2"}, kVector},
    {op<sum_codes<uint8_t, uint8_t>>, {"CumSum.tcm@FB*2.fi.fB*2"}, kVector},
    {op<sum_codes<uint16_t, uint16_t>>, {"CumSum@{f,c}H*2.fi.fB*2", "CumSum.tcm@{F,C}H*2.fi.fB*2"}, kVector},
    {op<sum_codes_5d<uint8_t, uint8_t>>, {"CumSum_5d@f5B*2.fi.fB*2"}, kVector},
    {op<sum_codes_5d<uint16_t, uint8_t>>, {"CumSum_5d@f5H.f5B.fi.fB*2"}, kVector},
    {op<sum_codes_5d<uint16_t, uint16_t>>, {"CumSum_5d@f5H*2.fi.fB*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::cumulative
