// A frame buffer is a sliding window over a stream, along one axis of a tensor. The op keeps no state: it takes the
// last window and its number of frames, appends new frames, and gives both anew for the graph to feed back.
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Builds the next window from the tail of the last one followed by the new frames, and writes the
// new frame count beside it. Both ops settle the current count and pass it to one shared routine,
// which validates the operands, plans the step as plain frame numbers and then carries it out with
// region copies. The count is written only once the window is complete, so the two outputs agree
// on success.
constexpr char kSource[] = "buffer";

// Where a window that is not full lies in its buffer. Any other mode reads it at the end and writes it at the front.
constexpr uint32_t kModeFront = 1;
constexpr uint32_t kModeEnd = 2;

uint32_t unsigned_value(const Tensor& tensor) { return truncate_to<uint32_t>(scalar<float>(tensor)); }

// The four trailing operands of the op, in the order of the members.
struct WindowSettings {
  explicit WindowSettings(Inputs operands)
      : max_frames(unsigned_value(operands[0])),
        axis(unsigned_value(operands[1])),
        stride(unsigned_value(operands[2])),
        mode(unsigned_value(operands[3])) {}

  uint32_t max_frames;
  uint32_t axis;
  uint32_t stride;  // The frames that a full window drops.
  uint32_t mode;
};

// One step of the window, in frames. They move in chunks of the input's length, so a remainder is lost.
struct Slide {
  ptrdiff_t count;  // In the new window.
  // Frames taken over from the previous window; the added ones follow directly behind them.
  ptrdiff_t kept;
  ptrdiff_t added;
  // First kept frame in the previous buffer, past those dropped.
  ptrdiff_t read_start;
  ptrdiff_t write_start;
};

// With a maximum and capacity of 8, 4 current frames and a chunk of 2 in the end mode, count is 6,
// kept 4, read_start 4 and write_start 2. The caller must ensure that chunk is not zero and that
// current does not exceed the maximum.
Slide plan_slide(const WindowSettings& settings, ptrdiff_t current, ptrdiff_t chunk, ptrdiff_t capacity) {
  // Only a full window drops frames; one that is still filling just grows.
  const ptrdiff_t dropped = current == settings.max_frames ? settings.stride : 0;
  const ptrdiff_t count = current - dropped + chunk;
  // A stride longer than the window can leave fewer frames than one chunk. With 4 of 4 frames, a
  // stride of 6 and a chunk of 3, count is 1, so nothing is added or kept.
  const ptrdiff_t added = count >= chunk ? chunk : 0;
  // Reading at the end counts back from max_frames, writing at the end from the output's length,
  // so a window fed back lines up when the two are equal.
  return {.count = count,
          .kept = count / chunk * chunk - added,
          .added = added,
          .read_start = dropped + (settings.mode == kModeFront ? 0 : settings.max_frames - current),
          .write_start = settings.mode == kModeEnd ? capacity - count : 0};
}

GraphStatus refuse(const char* reason) { return KIVRA_FAIL(GraphStatus::BadInput, kSource, 150, "%s\n", reason); }

GraphStatus copy_buffer_frames(Tensor& out, const Tensor& previous, const Tensor& in, const WindowSettings& settings,
                               const Slide& slide) {
  const auto at = [&](ptrdiff_t frame) { return Index4().with(settings.axis, frame); };
  const auto frames = [&](ptrdiff_t count) { return sizes_of(in).with(settings.axis, count); };
  const Region window(out);
  // Both ranges are checked before the first write, so a refusal leaves the output as it was.
  // Sizes off the axis are those of the input.
  if (!window.contains(at(slide.write_start), frames(slide.count)) ||
      !Region(previous).contains(at(slide.read_start), frames(slide.kept))) {
    return refuse("frames do not fit their buffer");
  }

  KIVRA_DEBUG(kSource, 30, "Optimized copying persistent buffer data to output using memcpy\n");
  KIVRA_DEBUG(kSource, 35, "Indims (%u, %u, %u, %u) Outdims (%u, %u, %u, %u)\n", in.dim(0), in.dim(1), in.dim(2),
              in.dim(3), out.dim(0), out.dim(1), out.dim(2), out.dim(3));
  // Has to come before the copies, or it would wipe them out. It also means that the output must
  // not share storage with the previous window or the input, which are read afterwards. The value
  // is the input's offset, so unused frames hold its code for zero.
  fill(window, in.interface_offset());
  KIVRA_DEBUG(kSource, 41, "Whole output tensor filled with 0.\n");
  if (settings.mode == kModeEnd) {
    KIVRA_DEBUG(kSource, 47, "mode is NON_BLOCKING_RIGHT, padding is in front, incrementing output ptr by %td frames\n",
                slide.write_start);
  }
  if (slide.kept != 0) {
    copy(window.window(at(slide.write_start), frames(slide.kept)),
         Region(previous).window(at(slide.read_start), frames(slide.kept)));
  }
  // The input goes in whole or not at all, because added is either the chunk or zero.
  if (slide.added != 0) copy(window.window(at(slide.write_start + slide.kept), sizes_of(in)), in);
  KIVRA_DEBUG(kSource, 123, "Buffer active frames copied to output using memcpy\n");
  return GraphStatus::Ok;
}

GraphStatus append_frames(Tensor& out, Tensor& out_frames, const Tensor& previous, uint32_t current, const Tensor& in,
                          const WindowSettings& settings) {
  // Must precede the lookup of the input's size along this axis.
  if (settings.axis >= Index4::kAxes) return refuse("bad concat dim");
  const uint32_t chunk = in.dim(settings.axis);
  KIVRA_DEBUG(kSource, 142,
              "buffer cur frames = %u, max frames = %u, concat dim = %u, in.dim(concat_dim) = %u, stride = %u, "
              "mode = %d\n",
              current, settings.max_frames, settings.axis, chunk, settings.stride, static_cast<int>(settings.mode));
  // The plan divides by the chunk.
  if (chunk == 0) return refuse("no new frames");
  // A larger count would put the read position in front of the previous buffer.
  if (current > settings.max_frames) return refuse("more frames than the maximum");

  const Slide slide = plan_slide(settings, current, chunk, out.dim(settings.axis));
  if (slide.count < 0) return refuse("stride drops more frames than there are");
  const GraphStatus status = copy_buffer_frames(out, previous, in, settings, slide);
  // After a failure the count keeps its old contents.
  if (!failed(status)) write_record(out_frames, static_cast<uint32_t>(slide.count));
  return status;
}

GraphStatus buffer(Tensor& out, Tensor& out_frames, const Tensor& previous, const Tensor& previous_frames,
                   const Tensor& in, Inputs settings) {
  return append_frames(out, out_frames, previous, unsigned_value(previous_frames), in, WindowSettings(settings));
}

GraphStatus buffer_reset(Tensor& out, Tensor& out_frames, const Tensor& previous, const Tensor& previous_frames,
                         const Tensor& in, const Tensor& reset, Inputs settings) {
  // A reset makes the window empty without clearing the previous buffer. For a nonzero maximum,
  // count then equals the chunk and kept is 0, so no old frame is copied.
  const uint32_t current = scalar<bool>(reset) ? 0 : unsigned_value(previous_frames);
  return append_frames(out, out_frames, previous, current, in, WindowSettings(settings));
}

// One function serves the 8-bit, 16-bit and float forms, as the region copies work on untyped
// tensors. The reset forms have one more operand, just before the four settings.
constexpr OpVariant kVariants[] = {
    {op<buffer>,
     {"buffer_a8@{f,F}B.{f,F}i.{f,F}B.{f,F}i.{f,F}B.t*4", "buffer_a16@{f,F}H.{f,F}i.{f,F}H.{f,F}i.{f,F}H.t*4",
      "buffer_fp16@{f,F}e.{f,F}i.{f,F}e.{f,F}i.{f,F}e.t*4"}},
    {op<buffer_reset>,
     {"buffer_reset_a8@{f,F}B.{f,F}i.{f,F}B.{f,F}i.{f,F}B.{f,F}B.t*4",
      "buffer_reset_a16@{f,F}H.{f,F}i.{f,F}H.{f,F}i.{f,F}H.{f,F}B.t*4",
      "buffer_reset_fp16@{f,F}e.{f,F}i.{f,F}e.{f,F}i.{f,F}e.{f,F}B.t*4"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
