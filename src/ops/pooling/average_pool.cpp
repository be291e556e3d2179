// Average pooling of images and of volumes. Padding never counts in the divisor.
#include "ops/pooling/average_choice.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/image.h"
#include "platform/log.h"

namespace kivra {
namespace {

using Sizes = TensorShape<4>;

// "Same" padding centres the windows, with the odd row and column below and to the right.
template <bool kSame>
GraphStatus avgpool_impl(const PoolingRoom& room, Tensor& out, const Tensor& in, const Sizes& window,
                         const Sizes& stride) {
  KIVRA_DEBUG("avgpool", 31, "avgpool execute... dims= %s\n", dims_text(in).c_str());
  Pooling pooling = Pooling::valid(out, window, stride, kHeight);
  if constexpr (kSame) {
    // A window of 3 starts 1 before the input. So does a window of 4, since 3 / 2 is cut to 1,
    // which leaves 2 on its other side. An axis of size 1 gets an origin of 0.
    for (WindowAxis& axis : pooling.axes) axis.origin = -((axis.size - 1) / 2);
  }
  return average_values(out, in, pooling, room);
}

// Pooling from axis 0 on makes the batch a pooled axis beside height and width, while channels
// stay apart. The last operand is accepted but not read.
GraphStatus avgpool3d_ref_impl(const PoolingRoom& room, Tensor& out, const Tensor& in, const Sizes& window,
                               const Sizes& stride, Inputs) {
  KIVRA_DEBUG("avgpool3d", 38, "avgpool execute... dims= %s\n", dims_text(in).c_str());
  return average_values(out, in, Pooling::valid(out, window, stride, 0), room);
}

// With axis 0 as the first pooled one, a stride of 0 along the batch is refused too, and the batch
// windows start at start_offset less before_pad.
GraphStatus avgpool3d_pad_ref_impl(const PoolingRoom& room, Tensor& out, const Tensor& in, Inputs operands) {
  const std::optional<PaddedFrame> frame = PaddedFrame::read(operands, 0);
  return frame ? average_values(out, in, frame->pooling, room) : GraphStatus::BadParameter;
}

// An op of its own, and also the way out of avgpool_pad_impl, which hands over the raw operands,
// so the frame is read again here.
GraphStatus avgpool_pad_ref_impl(const PoolingRoom& room, Tensor& out, const Tensor& in, Inputs operands) {
  const std::optional<PaddedFrame> frame = PaddedFrame::read(operands, kHeight);
  if (!frame) return GraphStatus::BadParameter;
  KIVRA_WARNING("avgpool", 47,
                "avgpool pad execute... dims=%s before_pad=%s start_offset=%s "
                "total_size=%s out=%s (avgpool_pad_ref_impl<%s>)\n",
                dims_text(in).c_str(), dims_text(frame->before_pad).c_str(), dims_text(frame->start_offset).c_str(),
                dims_text(frame->total_size).c_str(), dims_text(frame->pooling.sizes).c_str(), in.type().name);
  return average_values(out, in, frame->pooling, room);
}

void log_operands(const Tensor& out, const Tensor& in, const PaddedFrame& frame) {
  KIVRA_DEBUG("avgpool", 126,
              "avgpool pad execute... dims=%s before_pad=%s start_offset=%s "
              "total_input_size=%s out=%s in_scale/off = %a/%u out_scale/off=%a/%u\n",
              dims_text(in).c_str(), dims_text(frame.before_pad).c_str(), dims_text(frame.start_offset).c_str(),
              dims_text(frame.total_size).c_str(), dims_text(frame.pooling.sizes).c_str(), in.interface_scale(),
              in.interface_offset(), out.interface_scale(), out.interface_offset());
}

template <typename Code, bool kServes8x8 = false>
GraphStatus avgpool_pad_impl(const PoolingRoom& room, CroutonTensor<Code>& out, const CroutonTensor<Code>& in,
                             Inputs operands) {
  const std::optional<PaddedFrame> frame = PaddedFrame::read(operands, kHeight);
  if (!frame) return GraphStatus::BadParameter;
  log_operands(out, in, *frame);
  const Pooling& pooling = frame->pooling;
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  // An empty frame passes `fits` whatever the sizes of the tensors, so it has to end here, before
  // a scale is chosen or an image taken.
  if (pooling.sizes.empty()) return GraphStatus::Ok;

  const WindowAxis& channels = pooling.axes[kDepth];
  // The kernel is told where to begin as a whole number of chunks: an origin of 2 * kChunkChannels
  // becomes chunk 2, while one channel further has to go to the reference.
  const bool whole_chunks = has_images(out, in) && channels.stride == 1 && channels.origin % kChunkChannels == 0;
  const std::optional<AverageScale> average = choose_average_scale(out, in, *frame, kServes8x8);
  if (!average || !whole_chunks) return avgpool_pad_ref_impl(room, out, in, operands);

  // Height and width stay those of the whole input; only the depth is cut to the frame's.
  const Index4 source_sizes = sizes_of(in).with(kDepth, pooling.sizes.depth);
  for (Coord b = 0; b < pooling.sizes.batch; ++b) {
    // The batch is not pooled here, so its origin is start_offset without before_pad: with an
    // offset of 2, output batch 1 averages input batch 3. The output is cropped because `fits`
    // lets it be larger than the frame.
    const ImageOf<Code> source = image_of(in, frame->start_offset.batch + b);
    average_pool<Code>(image_of(out, b).cropped(pooling.sizes),
                       source.cropped(source_sizes, channels.origin / kChunkChannels), pooling.window(), *average);
  }
  return GraphStatus::Ok;
}

// The vector forms have a room planned too: they may end in the reference, which throws if its
// room is too small.
constexpr OpVariant kVariants[] = {
    {compiled_op<avgpool_impl<true>, plan_average_room>, {"AvgPool_same@{t,ff}*2.s4*2"}},
    {compiled_op<avgpool_impl<false>, plan_average_room>, {"AvgPool_valid@{t,ff}*2.s4*2"}},
    {compiled_op<avgpool3d_ref_impl, plan_average_room>, {"AvgPool3d_valid@t*2.s4*2.t"}},
    {compiled_op<avgpool3d_pad_ref_impl, plan_average_room>, {"AvgPool3d_with_pad@{t,fB,fH,fe}*2.s4*5"}},
    {compiled_op<avgpool_pad_ref_impl, plan_average_room>, {"AvgPool_with_pad@t*2.s4*5"}},
    {compiled_op<avgpool_pad_impl<uint8_t>, plan_average_room>,
     {"AvgPool_with_pad@cB*2.s4*5", "AvgPool_with_pad.tcm@CB*2.s4*5"},
     op_flags::kVector},
    {compiled_op<avgpool_pad_impl<uint8_t, true>, plan_average_room>,
     {"AvgPool_with_pad^010@cB*2.s4*5", "AvgPool_with_pad.tcm^010@CB*2.s4*5"},
     op_flags::kVector},
    {compiled_op<avgpool_pad_impl<uint16_t>, plan_average_room>,
     {"AvgPool_with_pad@cH*2.s4*5", "AvgPool_with_pad.tcm@CH*2.s4*5"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
