// Sums and means of quantized 8-bit and 16-bit codes, flat, 5-D and in blocks, as one pass that sums and requantizes.
//
// The host describes each reduction by a view of the input, [p0][p1][p2][p3][p4] summed over p1 and p3 into
// [p0][p2][p4] (the 5-D forms add an outermost reduced extent p6 in front), and by the reduction's case: one bit for
// each reduced axis, 1 batch, 2 height, 4 width, 8 depth. Blocked tensors take their extents from their shapes, and
// reductions they have no pass for go to the float reference.

#include <bit>
#include <span>

#include "ops/reduce/reduce_sum_kernels.h"
#include "ops/reduce/reference.h"
#include "ops/reduce/view_words.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "reduce_opt";

// The count that bounds the left shift, in 32 bits as the host forms it, and the count that divides a mean.
uint32_t count32(const ViewWords& view, bool outermost) {
  const uint32_t count = static_cast<uint32_t>(view.words[1]) * static_cast<uint32_t>(view.words[3]);
  return outermost ? count * static_cast<uint32_t>(view.words[6]) : count;
}

float count_float(const ViewWords& view, bool outermost) {
  const float count = static_cast<float>(view.words[1]) * static_cast<float>(view.words[3]);
  return outermost ? count * static_cast<float>(view.words[6]) : count;
}

template <typename Code>
constexpr const char* kCodeName = sizeof(Code) == 1 ? "uint8" : "uint16";

// The words that take the sums to the output: the two zeros, and the ratio of the scales rounded just below so that
// a sum of equal scales never rounds up past the largest code.
template <typename Code>
struct Packing {
  static constexpr float kTrim = std::bit_cast<float>(sizeof(Code) == 1 ? 0x3F7FFE00u : 0x3F7FFF58u);
  static constexpr SumScaleLimits kLimits = sizeof(Code) == 1 ? kSumScale8 : kSumScale16;
};

ZeroPair zeros_of(const Tensor& out, const Tensor& in) {
  return {static_cast<uint16_t>(in.interface_offset()), static_cast<uint16_t>(out.interface_offset())};
}

template <typename Code, bool kMean>
PackedScale scale_of(const Tensor& out, const Tensor& in, float count, uint32_t count32) {
  const float in_scale = kMean ? in.interface_scale() / count : in.interface_scale();
  return sum_scale(in_scale * out.interface_scale_recip() * Packing<Code>::kTrim, count32, Packing<Code>::kLimits);
}

template <typename Code, bool kMean>
void trace(const Tensor& out, const Tensor& in) {
  const Index4 i = sizes_of(in), o = sizes_of(out);
  KIVRA_DEBUG(kSource, 107, "===> Reduce Sum execute... dims=%zdx%zdx%zdx%zd out=%zdx%zdx%zdx%zd (%s %s)\n", i.batch,
              i.height, i.width, i.depth, o.batch, o.height, o.width, o.depth, kMean ? "mean" : "sum", kCodeName<Code>);
}

template <typename Code, bool kMean>
GraphStatus sum_flat(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<int32_t>& view_words,
                     const Tensor&) {
  trace<Code, kMean>(out, in);
  const std::optional<ViewWords> view = read_view_words(view_words, 6, kSource);
  if (!view) return GraphStatus::Failed;
  const ReductionExtents sums = view->extents();
  if (sums.inner != 1 && sums.outer != 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, sizeof(Code) == 1 ? 145 : 161,
                      "ReduceSum: reduction case %d in %s flat layout not yet supported and needs to be added!\n",
                      view->reduction_case(), kCodeName<Code>);
  }
  if (!view_fits(sums, out, in, kSource)) return GraphStatus::Failed;
  const PackedScale scale = scale_of<Code, kMean>(out, in, count_float(*view, false), count32(*view, false));
  sum_view(out.data(), in.data(), sums, SumRule::of(zeros_of(out, in), scale, sums.reduced()));
  return GraphStatus::Ok;
}

template <typename Code, bool kMean>
GraphStatus sum_flat5(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<int32_t>& view_words,
                      const Tensor&) {
  const std::optional<ViewWords> view = read_view_words(view_words, 7, kSource);
  if (!view) return GraphStatus::Failed;
  KIVRA_DEBUG(kSource, 247, "reduce_sum_5D_opt execute... in_dims=%zdx%zdx%zdx%zdx%zd\n", size_t{in.dim(0)},
              size_t{in.dim(1)}, size_t{in.dim(2)}, size_t{in.dim(3)}, size_t{in.dim(4)});
  KIVRA_DEBUG(kSource, 249, "reduce_sum_5D_opt execute... out_dims=%zdx%zdx%zdx%zdx%zd\n", size_t{out.dim(0)},
              size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)}, size_t{out.dim(4)});
  KIVRA_DEBUG(kSource, 265, "adj is %f, outer_reduction %d, inner_reduction %d, outermost_reductions %d\n",
              kMean ? static_cast<double>(count_float(*view, true)) : 1.0, view->words[1], view->words[3],
              view->words[6]);
  const ReductionExtents sums = view->extents(true);
  if (!view_fits(sums, out, in, kSource)) return GraphStatus::Failed;
  const PackedScale scale = scale_of<Code, kMean>(out, in, count_float(*view, true), count32(*view, true));
  sum_view(out.data(), in.data(), sums, SumRule::of(zeros_of(out, in), scale, sums.reduced()));
  return GraphStatus::Ok;
}

GraphStatus reference(bool mean, Tensor& out, const Tensor& in, const Tensor& axes) {
  KIVRA_WARNING(kSource, 235, "Reduce Sum/Mean using reference code!\n");
  return mean ? reference_mean(out, in, axes) : reference_sum(out, in, axes);
}

template <typename Code, bool kMean>
GraphStatus sum_blocks(CroutonTensor<Code>& out, const CroutonTensor<Code>& in, const FlatTensor<int32_t>& view_words,
                       const Tensor& axes) {
  trace<Code, kMean>(out, in);
  const std::optional<ViewWords> view = read_view_words(view_words, 6, kSource);
  if (!view) return GraphStatus::Failed;
  const int32_t reduction = view->reduction_case();
  if (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 6 && reduction != 8) {
    return reference(kMean, out, in, axes);
  }
  const auto [box, sizes] = CaseBox::of(sizes_of(in), reduction);
  if (sizes_of(out) != sizes) return GraphStatus::ShapeMismatch;
  if (view->at(1) * view->at(3) != static_cast<uint64_t>(box.volume())) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 240, "Reduce view sums %llu elements, the tensors %zu\n",
                      static_cast<unsigned long long>(view->at(1) * view->at(3)), box.volume());
  }
  const PackedScale scale = scale_of<Code, kMean>(out, in, count_float(*view, false), count32(*view, false));
  if (!sizes.empty()) {
    sum_boxes<Code>(element_map(out), element_map(in), sizes, box, SumRule::of(zeros_of(out, in), scale, box.volume()));
  }
  return GraphStatus::Ok;
}

// A few channels of each pixel, into a flat tensor of one channel.
template <bool kMean>
GraphStatus sum_depth(FlatTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in, const FlatTensor<int32_t>&,
                      const Tensor& axes) {
  trace<uint8_t, kMean>(out, in);
  const Index4 sizes = sizes_of(in);
  if (sizes.depth > 4) return reference(kMean, out, in, axes);
  if (sizes_of(out) != sizes.with(kDepth, 1)) return GraphStatus::ShapeMismatch;
  if (sizes.empty()) return GraphStatus::Ok;
  const uint32_t depth = static_cast<uint32_t>(sizes.depth);
  const float in_scale = kMean ? in.interface_scale() / static_cast<float>(depth) : in.interface_scale();
  const PackedScale scale = sum_scale(in_scale * out.interface_scale_recip(), depth, kDepthSumScale);
  sum_depths(out.data(), element_map(in), sizes, DepthSumRule::of(zeros_of(out, in), scale, depth));
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<sum_flat<uint8_t, false>>, {"Sum@{f,F}B*2.fi.t"}, kVector},
    {op<sum_flat<uint16_t, false>>, {"Sum@{f,F}H*2.fi.t"}, kVector},
    {op<sum_flat<uint8_t, true>>, {"Mean@{f,F}B*2.fi.t"}, kVector},
    {op<sum_flat<uint16_t, true>>, {"Mean@{f,F}H*2.fi.t"}, kVector},
    {op<sum_flat5<uint8_t, false>>, {"Sum@{f,F}5B*2.fi.t"}, kVector},
    {op<sum_flat5<uint16_t, false>>, {"Sum@{f,F}5H*2.fi.t"}, kVector},
    {op<sum_flat5<uint8_t, true>>, {"Mean@{f,F}5B*2.fi.t"}, kVector},
    {op<sum_flat5<uint16_t, true>>, {"Mean@{f,F}5H*2.fi.t"}, kVector},
    {op<sum_blocks<uint8_t, false>>, {"Sum@{c,C}B*2.fi.t"}, kVector},
    {op<sum_blocks<uint16_t, false>>, {"Sum@{c,C}H*2.fi.t"}, kVector},
    {op<sum_blocks<uint8_t, true>>, {"Mean@{c,C}B*2.fi.t"}, kVector},
    {op<sum_blocks<uint16_t, true>>, {"Mean@{c,C}H*2.fi.t"}, kVector},
    {op<sum_depth<false>>, {"Sum@fB.cB.fi.t", "Sum@FB.CB.fi.t"}, kVector},
    {op<sum_depth<true>>, {"Mean@fB.cB.fi.t", "Mean@FB.CB.fi.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
