// Suppression of one batch and one class whose candidates come sorted: float16 scores in descending order, with the
// box of each. The walk stops at the first score below the score threshold or when max_out boxes are kept, and writes
// (0, 0, box) rows, the rows after the last kept one repeating its box.
//
// max_out and the box indices come from other ops: a max_out beyond output 0's rows and a box beyond the boxes are
// refused before anything is written, and the kept boxes live in a work area sized from output 0.

#include <algorithm>
#include <cmath>

#include "kernels/float16.h"
#include "ops/detection/suppression.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using detection::OrderedBox;

constexpr const char* kSource = "fp16_nms";
constexpr size_t kRowWords = 3;

WorkArea<OrderedBox> plan_kept(Tensor& rows) { return WorkArea<OrderedBox>(rows.element_count() / kRowWords); }

// max_out read through a float and truncated; a negative one keeps nothing.
size_t max_out_of(const TensorOf<int32_t>& tensor) {
  const float value = static_cast<float>(scalar<int32_t>(tensor));
  return value > 0.0f ? static_cast<size_t>(std::trunc(value)) : 0;
}

GraphStatus nms_sorted_fp16(const WorkArea<OrderedBox>& kept_area, TensorOf<int32_t>& rows,
                            TensorOf<int32_t>& count_out, const TensorOf<float>& boxes, const TensorOf<Float16>& scores,
                            const TensorOf<int32_t>& box_of, const Tensor& iou, const Tensor& score_threshold,
                            const TensorOf<int32_t>& max_out_tensor) {
  const float threshold = scalar<float>(iou);
  const float floor = scalar<float>(score_threshold);
  const size_t max_out = max_out_of(max_out_tensor);
  const size_t n = boxes.dim(2);
  const std::span<OrderedBox> kept = kept_area.part(OsS{});
  if (max_out > kept.size()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "max_out %zu exceeds the %zu rows of output 0\n", max_out,
                      kept.size());
  }
  if (count_out.element_count() < 1)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "no room for the count\n");
  if (boxes.element_count() < n * 4 || scores.element_count() < n || box_of.element_count() < n) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "the candidate list holds fewer than %zu entries\n", n);
  }
  // Only the boxes that the walk can reach need to exist; it reaches no further than the first score below the floor.
  for (size_t i = 0; i < n && max_out > 0; ++i) {
    if (floor > static_cast<float>(scores.data()[i])) break;
    const int32_t box = box_of.data()[i];
    if (box < 0 || size_t(box) >= n) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "candidate %zu names box %d of %zu\n", i, box, n);
    }
  }

  int32_t* out = rows.data();
  std::fill_n(out, max_out * kRowWords, 0);
  size_t count = 0;
  for (size_t i = 0; i < n && count < max_out; ++i) {
    if (floor > static_cast<float>(scores.data()[i])) break;
    const int32_t box = box_of.data()[i];
    const OrderedBox candidate = detection::ordered_box(boxes.data() + size_t(box) * 4);
    bool dropped = false;
    for (size_t k = count; k-- > 0 && !dropped;) dropped = detection::suppresses(kept[k], candidate, threshold);
    if (dropped) continue;
    kept[count] = candidate;
    out[count++ * kRowWords + 2] = box;
  }
  for (size_t r = count; r < max_out && count > 0; ++r) out[r * kRowWords + 2] = out[(count - 1) * kRowWords + 2];
  count_out.data()[0] = static_cast<int32_t>(count);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<nms_sorted_fp16, plan_kept>, {"nms_fp16_one_batch_cls@fi*2.ff.fe.fi.t*2.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
