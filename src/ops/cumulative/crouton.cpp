// CumSum of blocked tensors along the height or the width: 8-bit codes into 8-bit codes or into int32, and int32 into
// int32. A row (or a column) of the output at a time follows from the input's and the output's one before, in vectors
// across the other axes. Other axes, and the exclusive and reverse sums, go element by element, with a warning.

#include "kernels/simd.h"
#include "ops/cumulative/reference.h"
#include "ops/cumulative/slabs.h"
#include "ops_framework/op_variants.h"

namespace kivra::cumulative {
namespace {

// The requantized sum of 8-bit codes, in floats, with the steps and roundings of the element-by-element rule.
struct RequantizedLanes {
  const Interface& out;
  const Interface& in;

  GraphStatus zero(const Region& target) const {
    fill(target, ElementBits(out.convert_from_float<uint8_t>(0.0f)));
    return GraphStatus::Ok;
  }

  GraphStatus start(const Region& target, const Region& source) const {
    const View<const uint8_t> inputs(source);
    const Interface &to = out, &from = in;
    return map_lanes<int32_t>(View<uint8_t>(target), inputs,
                              [&to, &from](auto x) { return requantize(to, real(from, x)); });
  }

  GraphStatus add(const Region& target, const Region& source, const Region& previous) const {
    const View<const uint8_t> inputs(source), before(previous);
    const Interface &to = out, &from = in;
    return map_lanes<int32_t>(View<uint8_t>(target), std::tie(inputs, before),
                              [&to, &from](auto x, auto y) { return requantize(to, real(from, x) + real(to, y)); });
  }

  template <typename V>
  static auto real(const Interface& codes, V x) {
    return simd::to_float(x - simd::splat<int32_t>(codes.offset())) * simd::splat<float>(codes.scale());
  }

  template <typename V>
  static auto requantize(const Interface& codes, V value) {
    return simd::round_to_int32(simd::fma(value, simd::splat<float>(codes.scale_recip()),
                                          simd::splat<float>(static_cast<float>(codes.offset()))));
  }
};

// Only the height and the width, forwards and inclusive, are summed in rows; anything else says why it is not.
bool sums_in_rows(const ScanOrder& order, int line_for_axis, int line_for_flags, const char* why_axis) {
  if (order.axis == kBatch || order.axis == kDepth) {
    if (why_axis != nullptr) KIVRA_WARNING("cumsum", line_for_axis, "%s\n", why_axis);
    return false;
  }
  if (order.exclusive || order.reverse) {
    if (line_for_flags != 0) {
      KIVRA_WARNING("cumsum", line_for_flags,
                    "Optimized cumsum does not yet support exclusive or reverse params. Falling back to reference!\n");
    }
    return false;
  }
  return true;
}

constexpr const char* kOnlyHeightAndWidth =
    "Optimized cumsum currently only supported for height and width. Falling back to reference!";

template <typename Steps>
GraphStatus sum_rows(const Tensor& out, const Tensor& in, const ScanOrder& order, const Steps& steps) {
  return scan_slabs(Region(out), Region(in), order, steps);
}

GraphStatus sum_codes(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const Tensor& axis, const Tensor& exclusive,
                      const Tensor& reverse) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<ScanOrder> order = read_scan_order(axis, exclusive, reverse, Index4::kAxes);
  if (!order) return GraphStatus::BadInput;
  const auto by_reference = [&] {
    KIVRA_WARNING("cumsum", 186, "cumsum using reference implementation!\n");
    return sum_by_reference(out, in, axis, exclusive, reverse);
  };
  if (out.shape().storage_elements() != in.shape().storage_elements()) {
    KIVRA_WARNING("cumsum", 1359, "Ooops: bad blocks, falling back to reference...\n");
    return by_reference();
  }
  if (!sums_in_rows(*order, 1366, 1374, kOnlyHeightAndWidth)) return by_reference();
  // An axis beyond the four sums nothing: each element is requantized alone.
  if (!order->axis) return scan_lines(out, in, *order, RequantizedSteps<TensorOf<uint8_t>, TensorOf<uint8_t>>{out, in});
  return sum_rows(out, in, *order, RequantizedLanes{out.interface(), in.interface()});
}

GraphStatus sum_integers(TensorOf<int32_t>& out, const TensorOf<int32_t>& in, const Tensor& axis,
                         const Tensor& exclusive, const Tensor& reverse) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<ScanOrder> order = read_scan_order(axis, exclusive, reverse, Index4::kAxes);
  if (!order) return GraphStatus::BadInput;
  if (!sums_in_rows(*order, 1823, 1831, kOnlyHeightAndWidth)) {
    KIVRA_WARNING("cumsum", 186, "cumsum using reference implementation!\n");
    return sum_by_reference(out, in, axis, exclusive, reverse);
  }
  if (!order->axis) return scan_lines(out, in, *order, IntegerSteps{});
  return sum_rows(out, in, *order, element_slabs<int32_t, int32_t>(IntegerSteps{}));
}

GraphStatus sum_codes_into_integers(TensorOf<int32_t>& out, const TensorOf<uint8_t>& in, const Tensor& axis,
                                    const Tensor& exclusive, const Tensor& reverse) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<ScanOrder> order = read_scan_order(axis, exclusive, reverse, Index4::kAxes);
  if (!order) return GraphStatus::BadInput;
  const DequantizedSteps<TensorOf<uint8_t>> steps{in};
  if (!sums_in_rows(*order, 1598, 0,
                    "sorvik_cumsum_cast only supported for cumsum on height or width. Falling back to reference!")) {
    KIVRA_WARNING("cumsum", 186, "cumsum using reference implementation!\n");
    return sum_by_reference(out, in, axis, exclusive, reverse);
  }
  if (!order->axis) return scan_lines(out, in, *order, steps);
  return sum_rows(out, in, *order, element_slabs<int32_t, uint8_t>(steps));
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<sum_codes>, {"CumSum@cB*2.fi.fB*2", "CumSum.tcm@CB*2.fi.fB*2"}, kVector},
    {op<sum_integers>, {"CumSum@ci*2.fi.fB*2", "CumSum.tcm@Ci*2.fi.fB*2"}, kVector},
    {op<sum_codes_into_integers>, {"CumSum@ci.cB.fi.fB*2", "CumSum.tcm@Ci.CB.fi.fB*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::cumulative
