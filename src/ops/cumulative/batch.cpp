// CumSum_5d_batch_opt: the cumulative sum of flat five-dimensional 8-bit codes along their first dimension, into 8-bit
// codes or into int32, a slice at a time. The previous slice of the output holds the running sum, and each input code
// adds (code - zero offset) * scale in the fixed point of `SumScale`, the shift applied first and saturated: the scale
// is the input's step over the output's for codes, and the input's step for int32. Sums saturate to 32 bits, and codes
// then to 0-255. Only the first dimension is summed; any other axis is refused.

#include "ops/cumulative/scan.h"
#include "ops/cumulative/slabs.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra::cumulative {
namespace {

template <typename Out>
struct FixedPointSteps {
  SumScale scale;
  int32_t in_offset;
  int32_t out_offset;  // 0 for int32

  static Out stored(int32_t sum) {
    if constexpr (std::is_same_v<Out, int32_t>) {
      return sum;
    } else {
      return saturate_cast<uint8_t>(saturate_cast<int16_t>(sum));
    }
  }
  int32_t term(uint8_t x) const { return scale.shift_and_multiply(wrapping_sub(int32_t{x}, in_offset)); }

  Out zero() const { return stored(out_offset); }
  Out start(uint8_t x) const { return stored(saturating_add(out_offset, term(x))); }
  Out add(uint8_t x, Out y) const { return stored(saturating_add(int32_t{y}, term(x))); }
};

template <typename Out>
GraphStatus sum_batches(TensorOf<Out>& out, const TensorOf<uint8_t>& in, const Tensor& axis, const Tensor& exclusive,
                        const Tensor& reverse) {
  constexpr bool kIntegers = std::is_same_v<Out, int32_t>;
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  std::optional<ScanOrder> order = read_scan_order(axis, exclusive, reverse, in.rank());
  if (!order) return GraphStatus::BadInput;
  if (const int32_t index = scalar<int32_t>(axis); index != 0) {
    return KIVRA_FAIL(GraphStatus::BadParameter, "cumsum", kIntegers ? 823 : 711, "Axis should be 0 but it is %d\n",
                      index);
  }
  const float ratio = kIntegers ? in.interface().scale() : in.interface().scale() * out.interface().scale_recip();
  const FixedPointSteps<Out> steps{SumScale::of(ratio), in.interface().offset(),
                                   kIntegers ? 0 : out.interface().offset()};
  return scan_slabs(Region::all_axes(out), Region::all_axes(in), *order, element_slabs<Out, uint8_t>(steps));
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<sum_batches<uint8_t>>, {"CumSum_5d_batch_opt@f5B*2.fi.fB*2"}, kVector},
    {op<sum_batches<int32_t>>, {"CumSum_5d_batch_opt@f5i.f5B.fi.fB*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::cumulative
