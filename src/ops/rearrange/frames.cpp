// Frames stacked along the batch and the same frames side by side in the depth. Going into the batch, the frames of
// one input batch stay together (batch b F + f); coming out of it, all batches of frame 0 come first (batch f B + b).

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

GraphStatus depth_to_frame(Tensor& out, const Tensor& in, const Tensor& frame_count) {
  constexpr const char* kSource = "depth_to_frame";
  const std::optional<int32_t> count = try_scalar<int32_t>(frame_count);
  if (!count) return GraphStatus::BadParameter;
  const int64_t frames = *count;
  const Index4 is(Region(in).sizes()), os(Region(out).sizes());
  if (os.height != is.height)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 29, "Expected matching in and out height\n");
  if (is.width != os.width) return KIVRA_FAIL(GraphStatus::Failed, kSource, 32, "Expected matching in and out width\n");
  if (is.batch * frames != os.batch) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 35, "Expected out batch to be %d got %d\n", int(is.batch * frames),
                      int(os.batch));
  }
  if (frames < 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 38, "Expected a frame count of at least 1 got %d\n", int(frames));
  }
  if (os.depth * frames != is.depth) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 38, "Expected out depth to be %d got %d\n", int(is.depth / frames),
                      int(os.depth));
  }
  if (os.batch == 0) return GraphStatus::Ok;
  const Index4 sizes = is.with(kDepth, os.depth);
  for (ptrdiff_t f = 0; f < frames; ++f) {
    copy_phase(out, Region(out).window(Index4(f, 0, 0, 0), sizes, Index4(frames, 1, 1, 1)), in,
               Region(in).slab(kDepth, f * os.depth, os.depth));
  }
  return GraphStatus::Ok;
}

GraphStatus frame_to_depth(Tensor& out, const Tensor& in, const Tensor& frame_count) {
  constexpr const char* kSource = "frame_to_depth";
  const std::optional<int32_t> count = try_scalar<int32_t>(frame_count);
  if (!count) return GraphStatus::BadParameter;
  const int64_t frames = *count;
  const Index4 is(Region(in).sizes()), os(Region(out).sizes());
  if (os.height != is.height)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 27, "Expected matching in and out height\n");
  if (os.width != is.width) return KIVRA_FAIL(GraphStatus::Failed, kSource, 30, "Expected matching in and out width\n");
  if (frames < 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 33, "Expected a frame count of at least 1 got %d\n", int(frames));
  }
  if (os.batch * frames != is.batch) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 33, "Expected out batch to be %d got %d\n", int(is.batch / frames),
                      int(os.batch));
  }
  if (is.depth * frames != os.depth) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 36, "Expected out depth to be %d got %d\n", int(is.depth * frames),
                      int(os.depth));
  }
  if (is.batch == 0) return GraphStatus::Ok;
  for (ptrdiff_t f = 0; f < frames; ++f) {
    copy_phase(out, Region(out).slab(kDepth, f * is.depth, is.depth), in,
               Region(in).slab(kBatch, f * os.batch, os.batch));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<depth_to_frame>, {"DepthToFrame@{f,F,c,C}{B,H,e}*2.fi"}, op_flags::kVector},
    {op<frame_to_depth>, {"FrameToDepth@{f,F,c,C}{B,H,e}*2.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
