// Bilinear resize slices: the reference, the fixed-point paths over any layout, and the fixed-ratio kernels on blocks.
#include "kernels/resize/fixed_resize.h"
#include "kernels/resize/resize_kernels.h"
#include "ops/sampling/bilinear_slice.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Blends neighbouring input pixels, trying the most specialised path first. The block op asks
// bilinear_kernel for a fixed-ratio kernel; where none matches, or the layout or encodings do not
// suit, the call passes to resize_bilinear_slice_codes, which in turn goes to
// resize_bilinear_general when the requantization does not fit. A chosen kernel runs batch by
// batch, and any requantization follows in place. The 8-bit trilinear op interpolates two planes
// itself and blends them, with the same general routine as its fallback. The reference ops go
// straight to that routine.
ResizeRecords records_of(const Tensor& height, const Tensor& width) {
  return {AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
}

GraphStatus resize_bilinear_slice_ref(Tensor& out, const Tensor& in, const Tensor& height, const Tensor& width) {
  const ResizeRecords records = records_of(height, width);
  // Passing the output's own batch count leaves it untied to the input's, so a path that pairs
  // batches one to one must compare the two itself.
  if (!has_resized_dims(out, in, records, out.dim(kBatch))) return GraphStatus::ShapeMismatch;
  return resize_bilinear_general(out, in, records);
}

template <typename Code>
GraphStatus resize_bilinear_slice_codes(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& height,
                                        const Tensor& width) {
  const ResizeRecords records = records_of(height, width);
  if (!has_resized_dims(out, in, records, out.dim(kBatch))) return GraphStatus::ShapeMismatch;
  const Requantization requantization = Requantization::between(out, in);
  if (!requantization.fits) return resize_bilinear_general(out, in, records);
  return bilinear_slice<Code>(View<Code>(out), out, in, records, requantization);
}

// The fixed-ratio kernels, where both records carry the ratio and the offset fraction that a kernel is made for.
constexpr int64_t kHalf = int64_t{1} << 31, kQuarter = int64_t{1} << 30, kEighth = int64_t{1} << 29;
constexpr int64_t kDouble = int64_t{2} << 32;
// These are the ratios in units of 2^-32, rounded down: 65/513 is about 0.126706, and times 2^32
// that gives 0x206FC81C. The comparisons below are exact, so a record whose scale was rounded
// differently does not select these kernels.
constexpr int64_t k65To513 = 0x206FC81C, k128To513 = 0x3FE00FF8;

// Only kBilinear and kCascaded carry rows and columns; the other kinds leave them empty because
// their kernels have fixed sizes or read the records directly. The default kind, kNone, sends the
// call to the fallback.
struct FixedCall {
  enum class Kind : uint8_t { kNone, kBilinear, kCascaded, kOnePixel, k65To513, k128To513, k128To513HalfPixel };
  Kind kind = Kind::kNone;
  FixedAxis rows{}, columns{};
};

// Only the fraction is compared, so a slice may begin at any whole row or column and still match.
bool same_fraction(const ResizeRecords& records, uint32_t fraction) {
  return records.height.offset_low() == fraction && records.width.offset_low() == fraction;
}

FixedCall bilinear_kernel(const ResizeRecords& records, const Tensor& in, bool words) {
  const AxisRecord &h = records.height, &w = records.width;
  const uint32_t rows = in.dim(kHeight), columns = in.dim(kWidth);
  using Kind = FixedCall::Kind;
  // Both axes share one mapping and factor, which is why it is called only where the two scales
  // are equal. Each axis keeps its own whole offset and size.
  const auto pair = [&](FixedAxis::Mapping mapping, int32_t factor, Kind kind = Kind::kBilinear) {
    return FixedCall{kind,
                     {mapping, factor, h.offset_high(), static_cast<int32_t>(rows)},
                     {mapping, factor, w.offset_high(), static_cast<int32_t>(columns)}};
  };
  if (h.scale == w.scale) {
    const int64_t s = h.scale;
    const int32_t factor = s == kHalf ? 2 : s == kQuarter ? 4 : s == kEighth ? 8 : 0;
    // These are the fractions of output 0 with half-pixel centres. For factor 2 it sits at 0.5 *
    // 0.5 - 0.5 = -0.25, which is -1 plus 0.75, or 0xC0000000; factor 4 gives -0.375 and 0.625,
    // factor 8 gives -0.4375 and 0.5625. The last value also stands when factor is 0, but the test
    // below excludes that case.
    const uint32_t half_pixel_fraction = factor == 2 ? 0xC0000000 : factor == 4 ? 0xA0000000 : 0x90000000;
    // Half-pixel kernels by eight exist for 16-bit codes only; the two-fold ones start at the left edge.
    if (factor != 0 && same_fraction(records, half_pixel_fraction) && (factor != 8 || words) &&
        (factor != 2 || w.offset_high() == -1)) {
      return pair(FixedAxis::Mapping::kHalfPixel, factor);
    }
    if (factor != 0 && same_fraction(records, 0)) {
      return pair(FixedAxis::Mapping::kAsymmetric, factor, words && factor == 2 ? Kind::kCascaded : Kind::kBilinear);
    }
    // Halving with centres puts output 0 at 0.5, midway between two inputs, so a box over both
    // gives the bilinear result.
    if (s == kDouble && same_fraction(records, 0x80000000)) {
      return {Kind::kBilinear, FixedAxis::box(h.offset_high(), rows), FixedAxis::box(w.offset_high(), columns)};
    }
  }
  // With a single input pixel there is nothing to blend, whatever the scale. This comes after the
  // ratio tests, so those still win for such an input.
  if (rows == 1 && columns == 1) return {Kind::kOnePixel};
  // The width must match in full, but the height only by its scale, because the kernel is given
  // the row offset and can start partway down the image.
  if (!words && h.scale == k65To513 && w.scale == k65To513 && w.offset == 0 && w.outputs == 513 && columns == 65) {
    return {Kind::k65To513};
  }
  if (words && w.scale == k128To513 && w.outputs == 513 && columns == 128 && h.scale == k128To513) {
    if (w.offset == 0) return {Kind::k128To513};
    // The offset is half a step less half a pixel, about 0.1248 - 0.5 = -0.3752, as half-pixel
    // centres require. has_extra is tested because the kernel call reads h.extra.
    if (w.offset == k128To513 / 2 - kHalf && h.has_extra) return {Kind::k128To513HalfPixel};
  }
  return {};
}

template <typename Code>
GraphStatus resize_bilinear_slice_special(CroutonTensor<Code>& out, const CroutonTensor<Code>& in, const Tensor& height,
                                          const Tensor& width) {
  constexpr bool kWords = sizeof(Code) == 2;
  const ResizeRecords records = records_of(height, width);
  if (!has_resized_dims(out, in, records, out.dim(kBatch))) return GraphStatus::ShapeMismatch;
  const FixedCall call = bilinear_kernel(records, in, kWords);
  const bool blocks_fit =
      has_images(out, in) && starts_at_block(out) && starts_at_block(in) && out.dim(kBatch) == in.dim(kBatch);
  const Requantization requantization =
      kWords ? Requantization::between(out, in, 0.99995f, 1.00005f) : Requantization::between(out, in);
  // Nothing has been written yet, so the fixed-point path can start afresh from the same
  // parameters and repeat its own checks.
  if (call.kind == FixedCall::Kind::kNone || !blocks_fit || !requantization.fits) {
    return resize_bilinear_slice_codes<Code>(out, in, height, width);
  }
  const BlockGrid outputs(out), inputs(in);
  for (Coord b = 0; b < in.dim(kBatch); ++b) {
    const crouton_desc to = outputs.batch(b), from = inputs.batch(b);
    const AxisRecord& h = records.height;
    switch (call.kind) {
      case FixedCall::Kind::kBilinear:
      case FixedCall::Kind::kCascaded:
        fixed_bilinear<Code>(to, from, call.rows, call.columns, call.kind == FixedCall::Kind::kCascaded);
        break;
      case FixedCall::Kind::kOnePixel:
        // Factor 1 with no offset and one input on each axis reads the same pixel for every
        // output, so a plain copy is enough.
        fixed_nearest<Code>(to, from, FixedAxis::asymmetric(1, 0, 1), FixedAxis::asymmetric(1, 0, 1));
        break;
      case FixedCall::Kind::k65To513:
        // The kernel takes the 64-bit row scale as two halves. Since the scale was matched
        // exactly, the upper half is 0 here.
        resizebilin_b_65to513(to, from, h.offset_low(), h.offset_high(), static_cast<uint32_t>(h.scale),
                              static_cast<uint32_t>(h.scale >> 32));
        break;
      case FixedCall::Kind::k128To513:
        resizebilin_h_128to513(to, from, h.offset_low(), h.offset_high(), static_cast<uint32_t>(h.scale),
                               static_cast<uint32_t>(h.scale >> 32));
        break;
      case FixedCall::Kind::k128To513HalfPixel:
        resizebilin_h_128to513_hpc(to, from, h.offset_low(), h.offset_high(), h.extra[0], h.extra[1]);
        break;
      case FixedCall::Kind::kNone:
        break;
    }
  }
  // This waits until every batch is done because it converts the whole output at once; inside the
  // loop, earlier batches would be converted again.
  if (requantization.needed) requantize_in_place<Code>(View<Code>(out), requantization);
  return GraphStatus::Ok;
}

// Trilinear: two bilinear planes, blended along the batch with the 8-bit weights.

GraphStatus resize_trilinear_slice_ref(Tensor& out, const Tensor& in, const Tensor& batch, const Tensor& height,
                                       const Tensor& width) {
  const ResizeRecords records{AxisRecord::of(batch), AxisRecord::of(height), AxisRecord::of(width), false};
  if (!has_resized_dims(out, in, records, records.batch.outputs)) return GraphStatus::ShapeMismatch;
  return resize_bilinear_general(out, in, records);
}

// The two weights sum to 240, and 0x8888 / 0x10000 is close to 128/240, so t is the blend in 1/128
// steps. Codes 100 and 200 with weight 60 give 18000 + 12000 = 30000, t = 16000 and a result of
// 125. The weight must not exceed 240, or the unsigned subtraction wraps; within that range the
// largest sum, 61200, keeps the product inside 32 bits.
uint8_t blend_planes(uint8_t first, uint8_t second, uint32_t weight) {
  const uint32_t sum = (240 - weight) * first + weight * second;
  const int32_t t = std::min<uint32_t>((sum * 0x8888 + 0x8000) >> 16, INT16_MAX);
  return static_cast<uint8_t>(std::min((t + 64) >> 7, 255));
}

GraphStatus resize_trilinear_slice_qu8(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const Tensor& batch,
                                       const Tensor& height, const Tensor& width) {
  const ResizeRecords records{AxisRecord::of(batch), AxisRecord::of(height), AxisRecord::of(width), false};
  if (!has_resized_dims(out, in, records, records.batch.outputs)) return GraphStatus::ShapeMismatch;
  const uint32_t window = window_columns(records.width, in.dim(kWidth));
  // This must precede the work below, whose row buffers hold 64 columns; a wider window would run
  // past them.
  if (out.dim(kWidth) > 32 || records.width.columns_needed > 64 || window > 64) {
    KIVRA_DEBUG("resize_trilinear_slice", 1758, "resize_trilinear_slice_qu8 :: Fallback to reference!\n");
    return resize_bilinear_general(out, in, records);
  }
  const Requantization requantization = Requantization::between(out, in);
  if (!requantization.fits) return resize_bilinear_general(out, in, records);
  const BilinearPlane<uint8_t> plane(View<const uint8_t>(in), records.height, records.width, window);
  const View<uint8_t> to(out);
  const Index4 sizes(to.sizes());
  const uint32_t depth = in.dim(kDepth);
  using Vertical = BilinearPlane<uint8_t>::Vertical;
  // The vertical pass fills these once per output row and channel chunk, and all columns of that
  // row then reuse them.
  Vertical first_rows[64 * kChunkChannels], second_rows[64 * kChunkChannels];
  uint8_t first_plane[kChunkChannels], second_plane[kChunkChannels];
  for (Coord ob = 0; ob < sizes.batch; ++ob) {
    // One biased position gives both planes and their weight.
    const LinearTap planes = linear_tap(records.batch.position(static_cast<uint64_t>(ob), kByteRowBias), in.dim(kBatch),
                                        BilinearRule<uint8_t>::row_weight);
    for (Coord y = 0; y < sizes.height; ++y) {
      const LinearTap row = plane.row(static_cast<uint32_t>(y));
      for (Coord first = 0; first < depth; first += kChunkChannels) {
        const size_t count = std::min<size_t>(kChunkChannels, depth - first);
        plane.vertical(planes.index, row, first, count, first_rows);
        // A weight of 0 makes blend_planes return the first code unchanged, so skipping the second
        // plane saves work without altering the result.
        if (planes.weight != 0) plane.vertical(planes.next, row, first, count, second_rows);
        for (Coord x = 0; x < sizes.width; ++x) {
          const LinearTap column = plane.column(static_cast<uint32_t>(x));
          BilinearPlane<uint8_t>::horizontal(first_rows, column, count, first_plane);
          if (planes.weight != 0) {
            BilinearPlane<uint8_t>::horizontal(second_rows, column, count, second_plane);
            for (size_t i = 0; i < count; ++i) {
              first_plane[i] = blend_planes(first_plane[i], second_plane[i], planes.weight);
            }
          }
          // Blending is done on the input's codes, so the change of encoding has to come after it.
          if (requantization.needed) requantize_codes(first_plane, count, requantization);
          store_channels(to, ob, y, x, first, count, first_plane);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// The trilinear reference is also registered for the cH and CH signatures, because the faster
// trilinear op handles 8-bit codes only.
constexpr OpVariant kVariants[] = {
    {op<resize_bilinear_slice_ref>, {"ResizeBilinear_slice@t*2.fi*2"}},
    {op<resize_bilinear_slice_codes<uint8_t>>,
     {"ResizeBilinear_slice@fB*2.fi*2", "ResizeBilinear_slice.tcm@FB*2.fi*2", "ResizeBilinear_slice@cB*2.fi*2",
      "ResizeBilinear_slice.tcm@CB*2.fi*2"},
     op_flags::kVector},
    {op<resize_bilinear_slice_codes<uint16_t>>,
     {"ResizeBilinear_slice@fH*2.fi*2", "ResizeBilinear_slice.tcm@FH*2.fi*2", "ResizeBilinear_slice@cH*2.fi*2",
      "ResizeBilinear_slice.tcm@CH*2.fi*2"},
     op_flags::kVector},
    {op<resize_bilinear_slice_special<uint8_t>>, {"ResizeBilinear_slice.tcm_special@CB*2.fi*2"}, op_flags::kVector},
    {op<resize_bilinear_slice_special<uint16_t>>,
     {"ResizeBilinear_slice_special@cH*2.fi*2", "ResizeBilinear_slice.tcm_special@CH*2.fi*2"},
     op_flags::kVector},
    {op<resize_trilinear_slice_ref>,
     {"ResizeTrilinear_slice@t*2.fi*3", "ResizeTrilinear_slice@cH*2.fi*3", "ResizeTrilinear_slice@CH*2.fi*3"}},
    {op<resize_trilinear_slice_qu8>,
     {"ResizeTrilinear_slice@fB*2.fi*3", "ResizeTrilinear_slice@FB*2.fi*3", "ResizeTrilinear_slice@cB*2.fi*3",
      "ResizeTrilinear_slice@CB*2.fi*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
