// Nearest-neighbour resizes: the reference with flags, the slice ops, their fixed-factor kernels and scratch forms.
#include "ops/sampling/nearest_resize.h"

#include <cmath>

#include "kernels/resize/fixed_resize.h"
#include "ops/sampling/bilinear_rules.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/resampler.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {

// Copies input pixels to outputs, at positions that per-axis records give or, for the flagged
// whole-tensor op, at positions worked out from the two shapes. Slice ops turn their parameter
// tensors into ResizeRecords through records_of, then reach nearest_slice, a fixed-factor kernel
// or the generic routine. The typed paths choose by window width, and the block path falls back to
// nearest_slice where its kernel does not apply. The flagged op plans its axes from the shapes and
// picks one set once the flags can be read. Sizes are checked before anything is written.
template <typename Code>
GraphStatus nearest_slice(Tensor& out, const Tensor& in, const ResizeRecords& records) {
  const uint32_t out_batches = out.dim(kBatch);
  if (!has_resized_dims(out, in, records, out_batches)) return GraphStatus::ShapeMismatch;
  const View<const Code> from(in);
  const View<Code> to(out);
  const uint32_t rows = in.dim(kHeight), columns = in.dim(kWidth), depth = in.dim(kDepth);
  // Positions are fixed-point in units of 2^-32. With a step of 0x55555555 (a third) and no
  // offset, output 3 lands on 0xFFFFFFFF, whose whole part is 0; the bias of 0x10000 lifts it to
  // 0x10000FFFF, whole part 1, as an exact third would give. The clamp then holds positions
  // outside the image to its first or last pixel.
  const auto clamped = [](int64_t position, uint32_t size) {
    return static_cast<Coord>(clamp_to<int64_t>(whole_part(position), 0, int64_t{size} - 1));
  };
  for (uint32_t b = 0; b < out_batches; ++b) {
    // The source batch is worked out from both batch counts, so the output may hold a different
    // number of batches than the input.
    const auto source = static_cast<Coord>(records.nearest_batch(b, out_batches, in.dim(kBatch)));
    for (uint32_t y = 0; y < records.height.outputs; ++y) {
      const Coord row = clamped(records.height.position(y, kWordBias), rows);
      for (uint32_t x = 0; x < records.width.outputs; ++x) {
        const Coord column = clamped(records.width.position(x, kWordBias), columns);
        // Input and output may be laid out differently, so their contiguous channel runs can
        // differ in length. Each pass copies the shorter one and resumes where it ended: with 40
        // channels, an input run of 40 and an output run of 32, it copies 32 and then 8.
        for (Coord first = 0; first < depth;) {
          const std::span<const Code> run = from.channel_run(source, row, column, first);
          const std::span<Code> place = to.channel_run(b, y, x, first);
          const size_t count = std::min(run.size(), place.size());
          std::copy_n(run.data(), count, place.data());
          first += static_cast<Coord>(count);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// The header only declares the template, so callers elsewhere can link against these two element
// sizes and no others. A further size needs its own line here.
template GraphStatus nearest_slice<uint8_t>(Tensor&, const Tensor&, const ResizeRecords&);
template GraphStatus nearest_slice<uint16_t>(Tensor&, const Tensor&, const ResizeRecords&);

namespace {

// The input coordinate of each output coordinate along one axis, by the scale that the flags give.
ResampleAxis flagged_nearest_axis(uint32_t outputs, uint32_t inputs, bool corners, bool centres) {
  // With aligned corners the last output meets the last input: 5 inputs and 9 outputs give 4/8 =
  // 0.5, and output 8 reads input 4. A single output would divide by zero there, so it takes the
  // plain ratio.
  const float scale = corners && outputs > 1 ? static_cast<float>(inputs - 1) / static_cast<float>(outputs - 1)
                                             : static_cast<float>(inputs) / static_cast<float>(outputs);
  return ResampleAxis::nearest(outputs, inputs, [&](size_t o) -> int64_t {
    const float i = static_cast<float>(o);
    // Going from 4 inputs to 2 outputs the plain ratio is 2: output 0 reads input 0 by the last
    // form, but floor(0.5 * 2) = 1 with half-pixel centres. Aligned corners round to the nearest
    // input, with halves going up, so 0.5 reads input 1. The arithmetic stays in single precision,
    // and a wider type could move positions that lie near a boundary.
    const float at = centres ? std::floor((i + 0.5f) * scale) : corners ? std::round(i * scale) : std::floor(i * scale);
    // Rounding in the float product can carry the last outputs past the input, so the index is
    // held within it.
    return std::clamp<int64_t>(truncate_to<int64_t>(at), 0, int64_t{inputs} - 1);
  });
}

// Planning sees only the two shapes, not the flag values, so axes are prepared by flag combination
// and resizenear_shape looks up the one it needs.
FlaggedAxes plan_nearest_axes(Tensor& out, const Tensor& in) {
  // Shapes that cannot be resampled, or that have nothing to write, get an empty plan. This also
  // keeps flagged_nearest_axis from dividing by an output size of 0.
  if (out.dim(kDepth) != in.dim(kDepth) || !has_pixels(in) || writes_nothing(out)) return {};
  return FlaggedAxes::of([&](bool corners, bool centres) {
    const auto axis = [&](size_t dimension) {
      return flagged_nearest_axis(out.dim(dimension), in.dim(dimension), corners, centres);
    };
    return ResizeAxes{axis(kBatch), axis(kHeight), axis(kWidth)};
  });
}

// The whole-tensor reference, with the sampling flags.
GraphStatus resizenear_shape(const FlaggedAxes& ways, Tensor& out, const Tensor& in, const Tensor& align_corners,
                             const Tensor& half_pixel) {
  const bool corners = scalar<float>(align_corners) != 0, centres = scalar<float>(half_pixel) != 0;
  if (corners && centres) {
    return KIVRA_FAIL(GraphStatus::Failed, "resizenear", 59,
                      "Only one of align corners or half pixel centers may be true simultaneously\n");
  }
  if (out.dim(kDepth) != in.dim(kDepth) || !has_pixels(in)) return GraphStatus::ShapeMismatch;
  // This test must come before the lookup: an output with nothing to write has an empty plan, and
  // would otherwise be answered with ShapeMismatch instead of Ok.
  if (writes_nothing(out)) return GraphStatus::Ok;
  const ResizeAxes* axes = ways.find(corners, centres);
  if (!axes) return GraphStatus::ShapeMismatch;
  return resample(out, in, axes->batch, axes->rows, axes->columns);
}

// Without a batch tensor the batch axis uses the built-in record; the three-tensor form below
// reads it from a parameter like the other two.
ResizeRecords records_of(const Tensor& height, const Tensor& width) {
  return {AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
}
ResizeRecords records_of(const Tensor& batch, const Tensor& height, const Tensor& width) {
  return {AxisRecord::of(batch), AxisRecord::of(height), AxisRecord::of(width), false};
}

// The size check sits here because near_slice can branch to this routine before nearest_slice has
// had the chance to make its own.
GraphStatus general(Tensor& out, const Tensor& in, const ResizeRecords& records) {
  if (!has_resized_dims(out, in, records, out.dim(kBatch))) return GraphStatus::ShapeMismatch;
  return resize_near_general(out, in, records);
}

GraphStatus resize_near_slice_ref(Tensor& out, const Tensor& in, const Tensor& height, const Tensor& width) {
  return general(out, in, records_of(height, width));
}
GraphStatus resize_near_slice_5d_ref(Tensor& out, const Tensor& in, const Tensor& batch, const Tensor& height,
                                     const Tensor& width) {
  return general(out, in, records_of(batch, height, width));
}

// The typed paths: the generic routine where the width record asks for more input columns than the window holds.
template <typename Code>
GraphStatus near_slice(Tensor& out, const Tensor& in, const ResizeRecords& records, bool limited) {
  // The window limit depends on the element size: 128 columns for 8-bit codes and 96 for 16-bit
  // ones. A record that needs exactly the limit still takes the nearest_slice path.
  const size_t limit = sizeof(Code) == 1 ? 128 : 96;
  // Two widths are tested, the one the record states and the one worked out from the record and
  // the input width; either being too large is enough to go generic. nearest_slice itself keeps no
  // window, so the limit only decides which routine runs.
  if (limited && (records.width.columns_needed > limit || window_columns(records.width, in.dim(kWidth)) > limit)) {
    KIVRA_DEBUG("resize_near_slice", sizeof(Code) == 1 ? 448 : 414,
                "use slow implementation, since w_in_needed = %d\n\n", static_cast<int>(records.width.columns_needed));
    return general(out, in, records);
  }
  return nearest_slice<Code>(out, in, records);
}

template <typename Code>
GraphStatus resize_near_slice(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& height,
                              const Tensor& width) {
  return near_slice<Code>(out, in, records_of(height, width), true);
}
template <typename Code>
GraphStatus resize_near_slice_5d(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& batch,
                                 const Tensor& height, const Tensor& width) {
  return near_slice<Code>(out, in, records_of(batch, height, width), true);
}

// The scratch forms: the scratch is working space that the results never depend on.
// The 8-bit form has no batch record: output batch b reads batch b.
template <typename Code>
GraphStatus resize_near_slice_scratch(TensorOf<Code>& out, Tensor&, const TensorOf<Code>& in, const Tensor& height,
                                      const Tensor& width) {
  // The records are a local copy, so the batch rule can be changed for this call alone. Only the
  // 16-bit form is held to the window limit; the 8-bit form runs nearest_slice at any width.
  ResizeRecords records = records_of(height, width);
  records.same_batch = sizeof(Code) == 1;
  return near_slice<Code>(out, in, records, sizeof(Code) == 2);
}
GraphStatus resize_near_slice_5d_scratch(TensorOf<uint16_t>& out, Tensor&, const TensorOf<uint16_t>& in,
                                         const Tensor& batch, const Tensor& height, const Tensor& width) {
  return near_slice<uint16_t>(out, in, records_of(batch, height, width), true);
}

// Whole batches by 2, 4 or 8 where both records carry that factor with whole offsets.
template <typename Code>
GraphStatus resize_near_slice_special(CroutonTensor<Code>& out, const CroutonTensor<Code>& in, const Tensor& height,
                                      const Tensor& width) {
  const ResizeRecords records = records_of(height, width);
  if (!has_resized_dims(out, in, records, out.dim(kBatch))) return GraphStatus::ShapeMismatch;
  const int64_t scale = records.height.scale;
  // The scale is the input step per output pixel, so half a step (2^31) means each input pixel
  // serves 2 outputs. For factor 4 with no offset, output 5 sits at 5 * 0.25 = 1.25 and reads
  // input 1. Any other step gives 0, which rules the kernel out.
  const int32_t factor = scale == int64_t{1} << 31   ? 2
                         : scale == int64_t{1} << 30 ? 4
                         : scale == int64_t{1} << 29 ? 8
                                                     : 0;
  // The kernel takes one factor for both axes and whole offsets only, so the scales must agree and
  // the low offset words must be 0. The 16-bit form accepts factor 2 alone. Batches are paired one
  // to one below, hence the equal batch counts, and both tensors must start at a block for the
  // grids.
  const bool fits = factor != 0 && (sizeof(Code) == 1 || factor == 2) && records.width.scale == scale &&
                    records.height.offset_low() == 0 && records.width.offset_low() == 0 && has_images(out, in) &&
                    starts_at_block(out) && starts_at_block(in) && out.dim(kBatch) == in.dim(kBatch);
  // Failing these conditions is no error: nearest_slice handles other steps, fractional offsets
  // and differing batch counts.
  if (!fits) return nearest_slice<Code>(out, in, records);
  const BlockGrid outputs(out), inputs(in);
  for (Coord b = 0; b < in.dim(kBatch); ++b) {
    // The high offset words pass on the whole input row and column at which the slice begins.
    fixed_nearest<Code>(outputs.batch(b), inputs.batch(b),
                        FixedAxis::asymmetric(factor, records.height.offset_high(), in.dim(kHeight)),
                        FixedAxis::asymmetric(factor, records.width.offset_high(), in.dim(kWidth)));
  }
  return GraphStatus::Ok;
}

// Float16 slices run the engine at any width: it copies bits, so NaN patterns stay as they are.
template <int kVersion>
GraphStatus resize_near_slice_fp16(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& height,
                                   const Tensor& width) {
  // The version number changes nothing but this log text; both versions run the same copy.
  KIVRA_DEBUG("resize_near_slice", 37, "16b resize_near_slice: executing version %d\n", kVersion);
  return nearest_slice<uint16_t>(out, in, records_of(height, width));
}
template <int kVersion>
GraphStatus resize_near_slice_5d_fp16(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& batch,
                                      const Tensor& height, const Tensor& width) {
  KIVRA_DEBUG("resize_near_slice", 37, "16b resize_near_slice: executing version %d\n", kVersion);
  return nearest_slice<uint16_t>(out, in, records_of(batch, height, width));
}

// A compiled_op entry pairs a function with its planner, whose result arrives as the function's
// first argument. The float16 versions differ by signature: 0 serves the plain names and 1 those
// with ^010, while the integer 16-bit ops list both kinds under one function.
// resize_near_slice_special<uint16_t> appears twice because a bit copy suits both element kinds.
constexpr OpVariant kVariants[] = {
    {compiled_op<resizenear_shape, plan_nearest_axes>, {"ResizeNearestNeighbor@t*4"}},
    {op<resize_near_slice_ref>, {"ResizeNear_slice@t*2.fi*2"}},
    {op<resize_near_slice_5d_ref>, {"ResizeNear_slice.5D@t*2.fi*3"}},
    {op<resize_near_slice<uint8_t>>,
     {"ResizeNear_slice@fB*2.fi*2", "ResizeNear_slice.tcm@FB*2.fi*2", "ResizeNear_slice@cB*2.fi*2",
      "ResizeNear_slice.tcm@CB*2.fi*2"},
     op_flags::kVector},
    {op<resize_near_slice<uint16_t>>,
     {"ResizeNear_slice@fH*2.fi*2", "ResizeNear_slice.tcm@FH*2.fi*2", "ResizeNear_slice@cH*2.fi*2",
      "ResizeNear_slice.tcm@CH*2.fi*2", "ResizeNear_slice^010@fH*2.fi*2", "ResizeNear_slice.tcm^010@FH*2.fi*2",
      "ResizeNear_slice^010@cH*2.fi*2", "ResizeNear_slice.tcm^010@CH*2.fi*2"},
     op_flags::kVector},
    {op<resize_near_slice_5d<uint8_t>>,
     {"ResizeNear_slice.5D@fB*2.fi*3", "ResizeNear_slice.tcm.5D@FB*2.fi*3", "ResizeNear_slice.5D@cB*2.fi*3",
      "ResizeNear_slice.tcm.5D@CB*2.fi*3"},
     op_flags::kVector},
    {op<resize_near_slice_5d<uint16_t>>,
     {"ResizeNear_slice.5D@fH*2.fi*3", "ResizeNear_slice.tcm.5D@FH*2.fi*3", "ResizeNear_slice.5D@cH*2.fi*3",
      "ResizeNear_slice.tcm.5D@CH*2.fi*3", "ResizeNear_slice.5D^010@fH*2.fi*3", "ResizeNear_slice.tcm.5D^010@FH*2.fi*3",
      "ResizeNear_slice.5D^010@cH*2.fi*3", "ResizeNear_slice.tcm.5D^010@CH*2.fi*3"},
     op_flags::kVector},
    {op<resize_near_slice_special<uint8_t>>, {"ResizeNear_slice.tcm_special@CB*2.fi*2"}, op_flags::kVector},
    {op<resize_near_slice_special<uint16_t>>, {"ResizeNear_slice.tcm_special@CH*2.fi*2"}, op_flags::kVector},
    {op<resize_near_slice_fp16<0>>,
     {"ResizeNear_slice@{f,c}e*2.fi*2", "ResizeNear_slice.tcm@{F,C}e*2.fi*2"},
     op_flags::kVector},
    {op<resize_near_slice_fp16<1>>,
     {"ResizeNear_slice^010@{f,c}e*2.fi*2", "ResizeNear_slice.tcm^010@{F,C}e*2.fi*2"},
     op_flags::kVector},
    {op<resize_near_slice_5d_fp16<0>>,
     {"ResizeNear_slice.5D@{f,c}e*2.fi*3", "ResizeNear_slice.tcm.5D@{F,C}e*2.fi*3"},
     op_flags::kVector},
    {op<resize_near_slice_5d_fp16<1>>,
     {"ResizeNear_slice.5D^010@{f,c}e*2.fi*3", "ResizeNear_slice.tcm.5D^010@{F,C}e*2.fi*3"},
     op_flags::kVector},
    {op<resize_near_slice_special<uint16_t>>, {"ResizeNear_slice.tcm_special@Ce*2.fi*2"}, op_flags::kVector},
    {op<resize_near_slice_scratch<uint16_t>>,
     {"ResizeNear_slice.tcm.scratch.qu16@{c,C}H.fi.$1H.fi*2"},
     op_flags::kVector},
    {op<resize_near_slice_5d_scratch>,
     {"ResizeNear_slice.tcm.scratch.5D.qu16@{f,F}H.fi.$1H.fi*3",
      "ResizeNear_slice.tcm.scratch.5D.qu16@{c,C}H.fi.$1H.fi*3"},
     op_flags::kVector},
    {op<resize_near_slice_scratch<uint8_t>>,
     {"ResizeNear_slice.tcm.scratch.qu8@{c,C}B.fi.$1B.fi*2"},
     op_flags::kVector},
};
// Constructing this object hands the table over. No other code here refers to it, so it must stay
// even though it looks unused.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
