// Bicubic resizes: the float reference for any tensor, and fixed phases of two- and four-fold upscales of 16-bit
// blocks in fixed point.
#include <cmath>

#include "kernels/crouton_image.h"
#include "ops/sampling/resize_records.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/resampler.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The taps follow from the parameter a, which is read as the op runs, so each pixel works out its own.
GraphStatus resize_bicubic_impl(Tensor& out, const Tensor& in, const Tensor& a, const Tensor& align_corners,
                                const Tensor& half_pixel) {
  KIVRA_WARNING("resizecubic", 73, "Executing resize bicubic reference ....\n");
  const float parameter = scalar<float>(a);
  const bool corners = scalar<int32_t>(align_corners) != 0;
  const int32_t centres = scalar<int32_t>(half_pixel);
  if (out.dim(kBatch) > in.dim(kBatch) || out.dim(kDepth) < in.dim(kDepth) || !has_pixels(in)) {
    return GraphStatus::ShapeMismatch;
  }
  const auto scale_of = [&](size_t dimension) {
    const uint32_t inputs = in.dim(dimension), outputs = out.dim(dimension);
    if (corners && outputs > 1) return static_cast<float>(inputs - 1) / static_cast<float>(outputs - 1);
    return static_cast<float>(inputs) / static_cast<float>(outputs);
  };
  const float scales[] = {0, scale_of(kHeight), scale_of(kWidth)};
  const auto position = [&](size_t axis, size_t o) {
    const float at = static_cast<float>(o);
    if (centres == 0) return at * scales[axis];
    if (centres == 2 && in.dim(axis) == 1) return 0.0f;
    return (at + 0.5f) * scales[axis] - 0.5f;
  };
  std::array<Tap, 1> batches;
  std::array<Tap, 4> rows, columns;
  return resample_as_found(out, in, {batches, rows, columns}, [&](size_t axis, size_t o, std::span<Tap> taps) {
    if (axis == kBatch) return nearest_tap(static_cast<int64_t>(o), in.dim(kBatch), taps);
    ResampleAxis::cubic_taps(position(axis, o), in.dim(axis), parameter, taps);
    return taps.size();
  });
}

// The fixed-point cubic: a holds A in s fractional bits, the k-words its sums with small integers, in 16 bits.
struct CubicWords {
  int32_t a, a2, a3, twice_a, twice_a3;
  int s;

  static CubicWords of(float parameter) {
    // Very large parameters (or NaN) would ask for a negative count of fractional bits; they get none.
    const int s = std::fabs(parameter) <= 1 ? 12 : std::max(138 - biased_exponent(parameter), 0);
    const auto a = saturate_cast<int16_t>(round_half_away_to<int32_t>(std::ldexp(parameter, s)));
    const auto wrap = [](int32_t value) { return int32_t{static_cast<int16_t>(value)}; };
    return {a, wrap(a + (2 << s)), wrap(a + (3 << s)), wrap(2 * a), wrap(2 * a + (3 << s)), s};
  }

  // The rounding high multiply of x 2^14 by a 16-bit word.
  static int64_t m(int64_t x, int64_t k) { return (x * k + 1) >> 1; }

  // Taps p-1, p0, p1, p2 at phase t = numerator / denominator, with denominator 2, 4 or 8.
  int64_t interpolate(const int64_t p[4], int numerator, int denominator) const {
    if (numerator == 0) return p[1];
    const int64_t c1 = m(p[0] - p[2], a);
    const int64_t c2 = m(p[2], twice_a3) + m(p[3], a) - m(p[1], a3) - m(p[0], twice_a);
    const int64_t c3 = m(p[0] - p[3], a) + m(p[1] - p[2], a2);
    const int64_t centre = p[1] << s;
    const int eighths = numerator * (8 / denominator);
    switch (eighths) {
      case 4:
        return ((c3 >> 2) + (c2 >> 1) + c1 + centre) >> s;
      case 2:
        return ((c3 >> 5) + (c2 >> 3) + (c1 >> 1) + centre) >> s;
      case 6: {
        const int64_t u = (c3 >> 1) + c3 + (c2 << 1), w = (u >> 2) + (u >> 1);
        return ((w >> 2) + (w >> 1) + (c1 >> 1) + c1 + centre) >> s;
      }
      default: {
        const int64_t k = eighths;
        return (k * k * k * (c3 >> 8) + k * k * (c2 >> 5) + k * (c1 >> 2) + centre) >> s;
      }
    }
  }
};

// The requantizing multiplier: ratio x 32768 up to 1, and above it ratio x 2^(14 - e) applied with 2^(e + 1).
struct CubicScale {
  int64_t q;
  int shift;  // of the doubled product, before the rounding shift by 16

  // Ratios of 2^24 and more act as 2^24, which already takes every sample beyond the codes.
  static CubicScale of(float ratio) {
    if (!(ratio > 1)) return {saturate_cast<int16_t>(round_half_away_to<int32_t>(ratio * 32768)), 1};
    const int e = std::min(std::ilogb(ratio), 23);
    return {std::min<int64_t>(round_half_away_to<int64_t>(std::ldexp(ratio, 14 - e)), 32767), e + 2};
  }
  int64_t apply(int64_t v) const { return saturate_cast<int32_t>((v * q * (int64_t{1} << shift) + 32768) >> 16); }
};

GraphStatus resize_bicubic_special_core(CroutonTensor<uint16_t>& out, const CroutonTensor<uint16_t>& in,
                                        bool half_pixel, const Tensor& height_scale, const Tensor& row_offset,
                                        const Tensor& width_scale, const Tensor& a) {
  const float sh = scalar<float>(height_scale), sw = scalar<float>(width_scale);
  const int factor = sh == 0.5f && sw == 0.5f ? 2 : sh == 0.25f && sw == 0.25f ? 4 : 0;
  if (factor == 0) return GraphStatus::Unsupported;
  if (out.dim(kBatch) != in.dim(kBatch) || out.dim(kDepth) != in.dim(kDepth) || !has_pixels(in)) {
    return GraphStatus::ShapeMismatch;
  }
  const CubicWords words = CubicWords::of(scalar<float>(a));
  const CubicScale scale = CubicScale::of(in.interface_scale() * out.interface_scale_recip());
  const int64_t in_zero = in.interface_offset(), out_zero = out.interface_offset();
  const int32_t offset = scalar<int32_t>(row_offset);
  // The first tap and the phase of output o, in units of 1 / 2f.
  const auto tap = [&](int64_t o) {
    const int64_t units = half_pixel ? 2 * o + 1 - factor : 2 * o;
    const int64_t base = units >= 0 ? units / (2 * factor) : -((-units + 2 * factor - 1) / (2 * factor));
    return std::pair{base, static_cast<int>(units - base * 2 * factor)};
  };
  const View<const uint16_t> from(in);
  const View<uint16_t> to(out);
  const int64_t rows = in.dim(kHeight), columns = in.dim(kWidth);
  for_each_index(Index4(to.sizes()), [&](Coord b, Coord y, Coord x, Coord c) {
    const auto [row, row_phase] = tap(y);
    const auto [column, column_phase] = tap(x);
    int64_t across[4];
    for (int i = 0; i < 4; ++i) {
      const Coord r = clamp_to<int64_t>(row - 1 + i + offset, 0, rows - 1);
      int64_t samples[4];
      for (int j = 0; j < 4; ++j) {
        samples[j] = int64_t{from(b, r, clamp_to<int64_t>(column - 1 + j, 0, columns - 1), c)} - in_zero;
      }
      across[i] = words.interpolate(samples, column_phase, 2 * factor);
    }
    const int64_t v = words.interpolate(across, row_phase, 2 * factor);
    to(b, y, x, c) =
        static_cast<uint16_t>(clamp_to<int64_t>(saturate_cast<int32_t>(scale.apply(v) + out_zero), 0, 65535));
  });
  return GraphStatus::Ok;
}

GraphStatus resize_bicubic_special(CroutonTensor<uint16_t>& out, const CroutonTensor<uint16_t>& in, const Tensor&,
                                   const Tensor& align_corners, const Tensor& half_pixel, const Tensor& height_scale,
                                   const Tensor& row_offset, const Tensor& width_scale, const Tensor& a) {
  const bool corners = scalar<int32_t>(align_corners) != 0, centres = scalar<int32_t>(half_pixel) != 0;
  if (corners && centres) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "resizecubic", 1241,
                      "Can not set both align_corners and half_pixels_centers for ResizeCubic!\n");
  }
  return resize_bicubic_special_core(out, in, centres, height_scale, row_offset, width_scale, a);
}

GraphStatus resize_bicubic_special_wrapper(CroutonTensor<uint16_t>& out, const CroutonTensor<uint16_t>& in,
                                           const Tensor&, const Tensor& height_scale, const Tensor& row_offset,
                                           const Tensor& width_scale, const Tensor& a) {
  return resize_bicubic_special_core(out, in, false, height_scale, row_offset, width_scale, a);
}

constexpr OpVariant kVariants[] = {
    {op<resize_bicubic_impl>, {"ResizeCubic@t*5"}},
    {op<resize_bicubic_special>,
     {"ResizeCubic_special@cH*2.t*7", "ResizeCubic_special.tcm@CH*2.t*7"},
     op_flags::kVector},
    {op<resize_bicubic_special_wrapper>,
     {"ResizeCubic_special@cH*2.t*5", "ResizeCubic_special.tcm@CH*2.t*5"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
