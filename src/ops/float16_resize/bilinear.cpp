// Float16 bilinear resizes. The host gives each axis a scale (input pixels per output pixel) and an offset (the input
// position of output pixel 0), so that one op can compute a band of a larger output.
//
// The blocked op recognizes the usual ratios: a 1 x 1 input, upscales by 2, 4 and 8 from whole pixels, by 2 with
// half-pixel centres, and a downscale by 2 that copies every other pixel. Each has its own rule for the two input
// pixels of an output coordinate and the weight of the second. Any other geometry takes the general rule, on positions
// in fixed point with 32 fractional bits. Either way the four neighbours are blended in float and rounded once.
//
// The flat op always upscales with half-pixel centres: by 4 where the output is four times as wide, else by 2, from
// the global row that its row offset names, so that bands agree with the whole.
#include <algorithm>
#include <cmath>

#include "kernels/float16_sampling.h"
#include "kernels/float16_upscale.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

namespace fs = float16_sampling;

constexpr const char* kSource = "fp16_resize_bilinear";

// The two input coordinates of an output coordinate, and the weight of the second.
struct Taps {
  int32_t first, second;
  float weight;
};

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int32_t clamp_to(int64_t index, int32_t size) { return static_cast<int32_t>(std::clamp<int64_t>(index, 0, size - 1)); }

// A scale or offset in units of 2^-32, rounded half away from zero and saturated; NaN is 0.
int64_t fixed_of(float value) {
  const double scaled = std::round(double(value) * 0x1p32);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 0x1p63) return INT64_MAX;
  return scaled < -0x1p63 ? INT64_MIN : static_cast<int64_t>(scaled);
}

// An offset taken as a first input coordinate: its whole part, and 0 for a negative one.
int64_t first_of(float offset) {
  if (!(offset > 0)) return 0;
  return offset >= 0x1p31f ? INT32_MAX : static_cast<int64_t>(offset);
}

// How one axis of the blocked op maps outputs to inputs.
struct AxisRule {
  enum class Kind { kCopy, kWhole, kHalfPixel2, kEveryOther, kFixed };

  Kind kind;
  int32_t size;        // of the input
  int64_t first = 0;   // the input coordinate of the band's first output, or its fixed-point position
  int64_t factor = 1;  // outputs per input pixel
  int64_t step = 0;    // fixed point
  bool even = false;   // every other column falls on the first of its pair

  Taps at(int64_t o) const {
    switch (kind) {
      case Kind::kCopy:
        return {0, 0, 0};
      case Kind::kWhole: {  // input pixel first + o / factor, weighed towards the next by the remainder
        const int64_t pixel = first + o / factor;
        return {clamp_to(pixel, size), clamp_to(pixel + 1, size), float(o % factor) / float(factor)};
      }
      case Kind::kHalfPixel2: {  // output 2k + e between inputs s + k - 1 + e and s + k + e, the nearer weighing 3/4
        const int64_t start = first == 0 ? 0 : first + 1, k = o / 2, e = o % 2;
        return {clamp_to(start + k - 1 + e, size), clamp_to(start + k + e, size), e == 0 ? 0.75f : 0.25f};
      }
      case Kind::kEveryOther: {
        int32_t pixel = clamp_to(first + 2 * o, size);
        if (even) pixel &= ~1;
        return {pixel, pixel, 0};
      }
      case Kind::kFixed:
        break;
    }
    // A small bias keeps positions that should be whole from falling just below; the fraction keeps 23 bits.
    const __int128 position = std::max<__int128>(__int128{first} + 1024 + __int128{o} * step, 0);
    const auto pixel = static_cast<int32_t>(std::min<__int128>(position >> 32, size - 1));
    const auto fraction = static_cast<uint32_t>(static_cast<uint64_t>(position) & 0xFFFFFFFF) >> 9;
    return {pixel, std::min(pixel + 1, size - 1), static_cast<float>(fraction) * 0x1p-23f};
  }

  bool copies() const { return kind == Kind::kCopy || kind == Kind::kEveryOther; }
  bool doubles() const { return kind == Kind::kWhole && factor == 2; }
};

struct Geometry {
  AxisRule rows, columns;
};

Geometry geometry_of(const Tensor& in, int64_t half_pixel, float hs, float ho, float ws, float wo) {
  using Kind = AxisRule::Kind;
  const auto height = static_cast<int32_t>(in.dim(kHeight)), width = static_cast<int32_t>(in.dim(kWidth));
  if (height == 1 && width == 1) return {{Kind::kCopy, 1}, {Kind::kCopy, 1}};
  const auto whole = [&](int64_t factor) -> Geometry {
    return {{Kind::kWhole, height, first_of(ho), factor}, {Kind::kWhole, width, 0, factor}};
  };
  if (half_pixel == 0 && wo == 0) {
    if (hs == 0.25f && ws == 0.25f) return whole(4);
    if (hs == 0.5f && ws == 0.5f) return whole(2);
  }
  if (hs == 0.5f && ws == 0.5f && half_pixel == 1) {
    return {{Kind::kHalfPixel2, height, first_of(ho)}, {Kind::kHalfPixel2, width, first_of(wo)}};
  }
  if (half_pixel == 0 && wo == 0 && hs == 0.125f && ws == 0.125f) return whole(8);
  if (half_pixel == 0 && hs == 2.0f && ws == 2.0f) {
    return {{Kind::kEveryOther, height, first_of(ho)}, {Kind::kEveryOther, width, first_of(wo), 1, 0, true}};
  }
  return {{Kind::kFixed, height, fixed_of(ho), 1, fixed_of(hs)}, {Kind::kFixed, width, fixed_of(wo), 1, fixed_of(ws)}};
}

GraphStatus resize_bilinear(CroutonTensor<Float16>& out, const CroutonTensor<Float16>& in, const Tensor& align_corners,
                            const Tensor& half_pixel_centers, const Tensor& height_scale, const Tensor& height_offset,
                            const Tensor& width_scale, const Tensor& width_offset) {
  const int64_t half_pixel = scalar<int64_t>(half_pixel_centers);
  if (scalar<int64_t>(align_corners) != 0 && half_pixel != 0) {
    KIVRA_ERROR(kSource, 97, "Can not set both align_corners and half_pixels_centers for ResizeBilinear!\n");
    return GraphStatus::Unsupported;
  }
  if (out.dim(kBatch) != in.dim(kBatch) || out.dim(kDepth) != in.dim(kDepth) || !has_images(out, in) ||
      in.dim(kHeight) > INT32_MAX || in.dim(kWidth) > INT32_MAX) {
    return GraphStatus::ShapeMismatch;
  }
  if (out.element_count() == 0) return GraphStatus::Ok;
  if (in.element_count() == 0) return GraphStatus::ShapeMismatch;
  const Geometry g = geometry_of(in, half_pixel, scalar<float>(height_scale), scalar<float>(height_offset),
                                 scalar<float>(width_scale), scalar<float>(width_offset));
  const size_t depth = in.dim(kDepth);
  const bool starts_paired = in.pad(kWidth) % 2 == 0 && out.pad(kWidth) % 2 == 0;
  fs::Sums sums;
  for (Coord b = 0; b < in.dim(kBatch); ++b) {
    const ImageOf<uint16_t> to = image_of(out, b);
    const fs::BlockImage from{image_of(in, b)};
    if (g.rows.doubles() && starts_paired && float16_upscale::fits(to, from.image)) {
      float16_upscale::upscale_rows(to, from.image, static_cast<size_t>(g.rows.first), out.dim(kHeight));
      continue;
    }
    for (uint32_t y = 0; y < out.dim(kHeight); ++y) {
      const Taps r = g.rows.at(y);
      for (uint32_t x = 0; x < out.dim(kWidth); ++x) {
        const Taps c = g.columns.at(x);
        const CroutonPixel<uint16_t> target = to.pixel(y, x);
        if (g.rows.copies()) {
          fs::copy(target, from.image.pixel(r.first, c.first), depth);
          continue;
        }
        const fs::BlockCorner corners[4] = {from.at(r.first, c.first), from.at(r.first, c.second),
                                            from.at(r.second, c.first), from.at(r.second, c.second)};
        fs::blend_pixel(target, corners, fs::weights(c.weight, r.weight), depth, sums);
      }
    }
  }
  return GraphStatus::Ok;
}

// The half-pixel taps of a flat upscale by 2 or 4 at a global output coordinate.
Taps half_pixel_taps(int64_t o, int64_t factor, int32_t size) {
  static constexpr float kQuarters[] = {0.125f, 0.375f, 0.625f, 0.875f};
  const int64_t first = factor == 2 ? floor_div(o - 1, 2) : floor_div(o - 2, 4);
  const float weight = factor == 2 ? ((o & 1) != 0 ? 0.25f : 0.75f) : kQuarters[(o + 2) & 3];
  return {clamp_to(first, size), clamp_to(first + 1, size), weight};
}

GraphStatus resize_bilinear_flat(FlatTensor<Float16>& out, const FlatTensor<Float16>& in, const Tensor&, const Tensor&,
                                 const Tensor& row_offset) {
  if (out.dim(kBatch) != in.dim(kBatch) || out.dim(kDepth) != in.dim(kDepth) || in.dim(kHeight) > INT16_MAX ||
      in.dim(kWidth) > INT16_MAX) {
    return GraphStatus::ShapeMismatch;
  }
  if (out.element_count() == 0) return GraphStatus::Ok;
  if (in.element_count() == 0) return GraphStatus::ShapeMismatch;
  const int64_t first_row = scalar<int32_t>(row_offset);
  const int64_t factor = size_t{out.dim(kWidth)} == 4 * size_t{in.dim(kWidth)} ? 4 : 2;
  const auto height = static_cast<int32_t>(in.dim(kHeight)), width = static_cast<int32_t>(in.dim(kWidth));
  const size_t depth = in.dim(kDepth);
  fs::Sums sums;
  Float16* result = out.data();
  for (size_t b = 0; b < in.dim(kBatch); ++b) {
    const fs::FlatImage from{in.data() + b * size_t(height) * size_t(width) * depth, height, width, depth};
    for (uint32_t y = 0; y < out.dim(kHeight); ++y) {
      const Taps r = half_pixel_taps(first_row + y, factor, height);
      for (uint32_t x = 0; x < out.dim(kWidth); ++x, result += depth) {
        const Taps c = half_pixel_taps(x, factor, width);
        const fs::FlatCorner corners[4] = {from.at(r.first, c.first), from.at(r.first, c.second),
                                           from.at(r.second, c.first), from.at(r.second, c.second)};
        fs::blend_pixel(result, corners, fs::weights(c.weight, r.weight), depth, sums);
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<resize_bilinear>,
     {"ResizeBilinear.fp16@ce*2.t*6", "ResizeBilinear.fp16.tcm@Ce*2.t*6", "ResizeBilinear.fp16^010@ce*2.t*6",
      "ResizeBilinear.fp16.tcm^010@Ce*2.t*6"},
     op_flags::kVector},
    {op<resize_bilinear_flat>,
     {"ResizeBilinear.fp16.flat@fe*2.t*3", "ResizeBilinear.fp16.flat.tcm@Fe*2.t*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
