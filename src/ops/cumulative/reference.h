// The cumulative sum of typed codes element by element, which every other form's values equal and to which the
// blocked forms hand what they do not serve.
#pragma once

#include <algorithm>
#include <type_traits>

#include "ops/cumulative/scan.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/view.h"
#include "tensors/typed_tensor.h"

namespace kivra::cumulative {

// Codes of 8 or 16 bits into codes or into int32. Answers ShapeMismatch, with nothing written, unless the output has
// the input's sizes.
template <typename Out, typename In>
GraphStatus sum_by_reference(TensorOf<Out>& out, const TensorOf<In>& in, const Tensor& axis, const Tensor& exclusive,
                             const Tensor& reverse) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<ScanOrder> order = read_scan_order(axis, exclusive, reverse, in.rank());
  if (!order) return GraphStatus::BadInput;
  if constexpr (std::is_same_v<Out, int32_t> && std::is_same_v<In, int32_t>) {
    return scan_lines(out, in, *order, IntegerSteps{});
  } else if constexpr (std::is_same_v<Out, int32_t>) {
    return scan_lines(out, in, *order, DequantizedSteps<TensorOf<In>>{in});
  } else {
    return scan_lines(out, in, *order, RequantizedSteps<TensorOf<Out>, TensorOf<In>>{out, in});
  }
}

}  // namespace kivra::cumulative
