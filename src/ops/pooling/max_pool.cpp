// Maximum pooling without padding: of images, of volumes, and across channels.
#include "kernels/pooling/max_pool.h"

#include "ops/pooling/reference.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

using Sizes = TensorShape<4>;

// The reference, both for its own variants and for what maxpool_opt turns away. The sizes come
// from the output, so one that reaches past the input is still filled: a window without pixels
// gives the lowest float.
GraphStatus maxpool_impl(const PoolingRoom& room, Tensor& out, const Tensor& in, const Sizes& window,
                         const Sizes& stride) {
  KIVRA_DEBUG("maxpool", 32, "maxpool execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG("maxpool", 33, "maxpool execute... dims=%s\n", dims_text(window).c_str());
  KIVRA_WARNING("maxpool", 34,
                "maxpool using reference.... int maxpool_impl(Ttype &, const Ttype &, const TensorShape<4> &, const "
                "TensorShape<4> &) [same_shape = false, Ttype = ConcreteTensor<Tdefs::%s>]\n",
                in.type().name);
  return largest_values(out, in, Pooling::valid(out, window, stride, kHeight), room);
}

GraphStatus maxpool3d_impl(const PoolingRoom& room, Tensor& out, const Tensor& in, const Sizes& window,
                           const Sizes& stride) {
  KIVRA_DEBUG("maxpool3d", 66, "maxpool3d execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG("maxpool3d", 67, "maxpool3d execute... dims=%s\n", dims_text(window).c_str());
  return largest_values(out, in, Pooling::valid(out, window, stride, 0), room);
}

// Whether the kernel can take these operands, and finds a pixel in every window.
bool suits_kernel(const Tensor& out, const Tensor& in, const Pooling& pooling) {
  const auto reaches_input = [&](size_t axis) { return pooling.axes[axis].shortest(out.dim(axis), in.dim(axis)) > 0; };
  return has_images(out, in) && pooling.fits(out, in) && reaches_input(kHeight) && reaches_input(kWidth);
}

// Wide windows and long strides are the reference's, except where 8-bit codes are merely picked.
bool is_served(const Tensor& out, const Tensor& in, const PoolWindow& window) {
  const ptrdiff_t stride = window.columns.stride;
  // Only the columns count here: a stride of 2 admits widths up to 191, since 191 + 64 = 255, a
  // stride of 7 up to 31, and a stride of 8 none, as 32 * 8 is already 256.
  if (window.columns.size + 32 * stride <= 255) return true;
  // A 2 x 2 window gets this far from a stride of 8 on; strides of 8 or 12 may still pass, one of
  // 10 may not.
  return in.element_bytes() == 1 && window.is_square(2, stride) && stride % 4 == 0 && starts_at_block(in) &&
         in.interface_scale() == out.interface_scale();
}

template <typename Code>
void pool_batches(CroutonTensor<Code>& out, const CroutonTensor<Code>& in, const PoolWindow& window,
                  const PoolScale& scale) {
  // Callers have passed suits_kernel, so the input has a batch b. Without this return, an output
  // of 3 batches and no channels would still have its images taken.
  if (out.element_count() == 0) return;
  for (Coord b = 0; b < out.dim(kBatch); ++b) max_pool<Code>(image_of(out, b), image_of(in, b), window, scale);
}

// maxpool_opt refuses a stride of 0, whereas the reference takes it and lets all outputs along
// that axis share one window.
bool has_zero_stride(const Sizes& stride) { return stride.dim(kHeight) == 0 || stride.dim(kWidth) == 0; }

// Whether the kernel pools these codes, with a pooling of windows that advance; the reference takes the rest.
bool kernel_serves(const Tensor& out, const Tensor& in, const Pooling& pooling) {
  // How many output steps one input step is worth: scales of 0.5 in and 0.25 out give 2.
  const float ratio = in.interface_scale() * out.interface_scale_recip();
  return pool_shifts_hold(ratio) && is_served(out, in, pooling.window()) && suits_kernel(out, in, pooling);
}

// Room for the reference, where it is the one that pools.
PoolingRoom plan_maxpool_opt(Tensor& out, const Tensor& in, const Sizes& window, const Sizes& stride) {
  // This has to ask the same questions as maxpool_opt. If nothing were planned for a pooling that
  // then goes to the reference, the reference would find its room too small and throw. A stride of
  // 0 needs no room, as it is refused before any pooling.
  if (has_zero_stride(stride) || kernel_serves(out, in, Pooling::valid(out, window, stride, kHeight))) return {};
  return PoolingRoom::plan(out, in, true);
}

template <typename Code>
GraphStatus maxpool_opt(const PoolingRoom& room, CroutonTensor<Code>& out, const CroutonTensor<Code>& in,
                        const Sizes& window, const Sizes& stride) {
  if (has_zero_stride(stride)) return GraphStatus::BadParameter;
  const Pooling pooling = Pooling::valid(out, window, stride, kHeight);
  if (!kernel_serves(out, in, pooling)) return maxpool_impl(room, out, in, window, stride);
  const float ratio = in.interface_scale() * out.interface_scale_recip();
  // The ratio is the one that kernel_serves has just tested against the shifts.
  pool_batches(out, in, pooling.window(),
               PoolScale::of(ratio, kPoolShifts, in.interface_offset(), out.interface_offset()));
  return GraphStatus::Ok;
}

// The forms below pick codes as they are stored, so an output of another encoding than the input's has no right codes.
GraphStatus refuse_another_encoding(const char* source, int line) {
  return KIVRA_FAIL(GraphStatus::Unsupported, source, line, "the output must share the input's encoding\n");
}

// The window and the stride are fixed.
GraphStatus maxpoolb8x8t_slice_stride8x8_SE(CroutonTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in, Inputs) {
  // The window and stride operands are not read. Output row 2 covers input rows 16 to 23; with 17
  // input rows it keeps just row 16, and with 16 the pooling is refused, as this form has no
  // reference to turn to.
  Pooling pooling{.sizes = sizes_of(out), .first_pooled_axis = kHeight};
  pooling.axes[kHeight] = pooling.axes[kWidth] = {.size = 8, .stride = 8};
  if (!suits_kernel(out, in, pooling)) return GraphStatus::ShapeMismatch;
  if (!same_encoding(out, in)) return refuse_another_encoding("maxpool", __LINE__);
  pool_batches(out, in, pooling.window(), PoolScale::identity());
  return GraphStatus::Ok;
}

GraphStatus maxpool_ub_ChannelWise(CroutonTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in) {
  // An output deeper than one chunk is refused, whatever the depth of the input.
  if (!same_dims_except(out, in, kDepth) || out.dim(kDepth) > kChunkChannels) return GraphStatus::ShapeMismatch;
  if (!same_encoding(out, in)) return refuse_another_encoding("maxpool_ub", __LINE__);
  // Tested last, so even an empty output is refused if its sizes or encoding do not suit.
  if (out.element_count() == 0) return GraphStatus::Ok;
  for (Coord b = 0; b < out.dim(kBatch); ++b) maxpool_ub_channels_sorvik(image_of(out, b), image_of(in, b));
  return GraphStatus::Ok;
}

// maxpool_opt has a plan of its own, so that poolings the kernel takes hold no room. The last two
// are plain ops without a room, as they never call the reference.
constexpr OpVariant kVariants[] = {
    {compiled_op<maxpool_impl, plan_largest_room>, {"MaxPool_valid@{t,ff}*2.s4*2", "MaxPool_valid.tcm@Ff*2.s4*2"}},
    {compiled_op<maxpool3d_impl, plan_largest_room>, {"MaxPool3d_valid@{t,fB,fH,fe}*2.s4*2"}},
    {compiled_op<maxpool_opt<uint8_t>, plan_maxpool_opt>,
     {"MaxPool_valid@cB*2.s4*2", "MaxPool_valid.tcm@CB*2.s4*2"},
     op_flags::kVector},
    {compiled_op<maxpool_opt<uint16_t>, plan_maxpool_opt>,
     {"MaxPool_valid@cH*2.s4*2", "MaxPool_valid.tcm@CH*2.s4*2"},
     op_flags::kVector},
    {op<maxpoolb8x8t_slice_stride8x8_SE>,
     {"MaxPool_W8x8_S8x8_SE_valid.crt@cB*2.s4*2", "MaxPool_W8x8_S8x8_SE_valid.crt.tcm@CB*2.s4*2"},
     op_flags::kVector},
    {op<maxpool_ub_ChannelWise>, {"Maxpool_ub_Channel@cB*2", "Maxpool_ub_Channel.tcm@CB*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
