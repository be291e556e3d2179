// Float16 pooling on crouton images: averages over padded frames, maxima over valid windows, and the division that
// ends an average summed in parts. Sums are taken over float values, each float16 converted exactly, and the result is
// rounded to float16 once; maxima compare the values and copy the largest.

#include "kernels/float16.h"
#include "kernels/pooling/float16_max_pool.h"
#include "ops/pooling/padded_frame.h"
#include "ops/pooling/reference.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Sizes = TensorShape<4>;

// The kernel reads every position of every window; the reference's work is bounded by the input however much larger
// windows overlap.
constexpr ptrdiff_t kLargestKernelWindow = 1024;

// The windows and strides that have kernels of their own; any other takes the element loop, with a warning.
bool has_kernel(const PaddedFrame& frame) {
  const WindowAxis &rows = frame.pooling.axes[kHeight], &columns = frame.pooling.axes[kWidth];
  const ptrdiff_t wh = rows.size, ww = columns.size, sh = rows.stride, sw = columns.stride;
  const Index4 &before = frame.before_pad, &start = frame.start_offset;
  const bool unpadded = before == Index4(0, 0, 0, 0);
  if (wh == 3 && ww == 3 && sh == 1 && sw == 1 && start.height != before.height && start.width != before.width) {
    return true;
  }
  if (frame.pooling.sizes.height == 1 && frame.pooling.sizes.width == 1) return true;
  if (wh == 3 && ww == 3 && sh == 2 && sw == 2 && (before.height - start.height) % 8 == 0 &&
      (before.width - start.width) % 4 == 0) {
    return true;
  }
  if (!(wh == 3 && ww != 3) && sh == 2 && sw == 2 && ((wh == 2 && ww == 2) || (wh == 1 && ww == 1))) return true;
  if (sh == 8 && sw == 8 && unpadded) return true;
  return unpadded && sh == sw && (sh == 1 || sh == 4);
}

GraphStatus avgpool_fp16(const PoolingRoom& room, TensorOf<Float16>& out, const TensorOf<Float16>& in,
                         Inputs operands) {
  const std::optional<PaddedFrame> frame = PaddedFrame::read(operands, kHeight);
  if (!frame) return GraphStatus::BadParameter;
  const WindowAxis &rows = frame->pooling.axes[kHeight], &columns = frame->pooling.axes[kWidth];
  if (rows.size == 0 || columns.size == 0) return GraphStatus::BadParameter;
  KIVRA_DEBUG("fp16_avgpool", 126,
              "avgpool pad execute... dims=%s before_pad=%s start_offset=%s total_input_size=%s out=%s\n",
              dims_text(in).c_str(), dims_text(frame->before_pad).c_str(), dims_text(frame->start_offset).c_str(),
              dims_text(frame->total_size).c_str(), dims_text(frame->pooling.sizes).c_str());
  if (!has_kernel(*frame)) {
    KIVRA_WARNING("fp16_avgpool", 310,
                  "Avgpool pad execute reference code! in = %zdx%zdx%zdx%zd window = %zdx%zd stride = %zdx%zd\n",
                  ptrdiff_t(in.dim(0)), ptrdiff_t(in.dim(1)), ptrdiff_t(in.dim(2)), ptrdiff_t(in.dim(3)), rows.size,
                  columns.size, rows.stride, columns.stride);
  }
  return average_values(out, in, frame->pooling, room);
}

bool has_empty_windows(const Sizes& window, const Sizes& stride) {
  return stride.dim(kHeight) == 0 || stride.dim(kWidth) == 0 || window.dim(kHeight) == 0 || window.dim(kWidth) == 0;
}

// Whether the kernel takes these images and windows; the reference takes the rest.
bool kernel_serves(const Tensor& out, const Tensor& in, const PoolWindow& windows) {
  return has_images(out, in) && windows.rows.size <= kLargestKernelWindow / windows.columns.size;
}

// Room for the reference, where it is the one that pools.
PoolingRoom plan_maxpool(Tensor& out, const Tensor& in, const Sizes& window, const Sizes& stride) {
  if (has_empty_windows(window, stride) ||
      kernel_serves(out, in, Pooling::valid(out, window, stride, kHeight).window())) {
    return {};
  }
  return PoolingRoom::plan(out, in, true);
}

GraphStatus maxpool_fp16(const PoolingRoom& room, TensorOf<Float16>& out, const TensorOf<Float16>& in,
                         const Sizes& window, const Sizes& stride) {
  if (has_empty_windows(window, stride)) return GraphStatus::BadParameter;
  const Pooling pooling = Pooling::valid(out, window, stride, kHeight);
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  const PoolWindow windows = pooling.window();
  if (!kernel_serves(out, in, windows)) return largest_values(out, in, pooling, room);
  for (Coord b = 0; b < out.dim(kBatch); ++b) {
    max_pool_float16(image_of<kCrouton16>(out, b), image_of<kCrouton16>(in, b), windows);
  }
  return GraphStatus::Ok;
}

// out[b, 0, 0, d] = sums[b, 0, 0, d] / n, the reciprocal taken in float first; a count of 0 divides by 0.
GraphStatus accumulate_partials_fp16(TensorOf<Float16>& out, const FlatTensor<float>& sums, const Tensor&,
                                     const Tensor&, const Tensor& count) {
  const Index4 sizes = sizes_of(sums);
  if (sizes.height == 0 || sizes.width == 0 || !has_dims(out, {sizes.batch, 1, 1, sizes.depth})) {
    return GraphStatus::ShapeMismatch;
  }
  const std::optional<int32_t> n = try_scalar<int32_t>(count);
  if (!n) return GraphStatus::BadParameter;
  const float reciprocal = 1.0f / static_cast<float>(*n);
  const View<const float> from(sums);
  const View<Float16> to(out);
  for (Coord b = 0; b < sizes.batch; ++b) {
    for (Coord d = 0; d < sizes.depth; ++d) to(b, 0, 0, d) = Float16(from(b, 0, 0, d) * reciprocal);
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {compiled_op<avgpool_fp16, plan_average_room>,
     {"AvgPool_with_pad@ce*2.s4*5", "AvgPool_with_pad.tcm@Ce*2.s4*5"},
     kVector},
    {compiled_op<maxpool_fp16, plan_maxpool>, {"MaxPool_valid@ce*2.s4*2", "MaxPool_valid.tcm@Ce*2.s4*2"}, kVector},
    {op<accumulate_partials_fp16>, {}, kVector, {"AvgPool.AccumPartials{,.tcm}@{c,C}e.{f,F}f.nf.ni*2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
