// Float16 grid sampling: every output point takes all the input's channels at the position that its grid pair (x, y)
// names, -1 and +1 being the ends of each axis, by a bilinear blend of four pixels or by the nearest one.
//
// The host's coordinate table holds the scale of each axis and the bounds of a reflection, in rows of 32 equal floats.
// The forms tuned for short depths, for pairs of points and for gathers out of VTCM all compute the same values, so
// they are rows over the functions here; a lane-control table is accepted and not read, since each element's place is
// computed directly.
#include <algorithm>

#include "kernels/float16_sampling.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

namespace fs = float16_sampling;

// The rows of the coordinate table that the samplers read, each the first word of its 32.
struct CoordinateRows {
  static constexpr size_t kRowWords = 32, kRows = 9;

  float x_span, y_span, y_inverse_span, x_inverse_span, low, x_scale, y_scale;

  static CoordinateRows read(const Tensor& table) {
    const std::span<const float> words = parameter_span<float>(table, kRows * kRowWords);
    const auto row = [&](size_t r) { return words[r * kRowWords]; };
    return {row(0), row(1), row(2), row(3), row(4), row(7), row(8)};
  }
};

// Where the points of a sampling come from and go to.
struct Sampling {
  size_t batches, points, depth;
  fs::Axis columns, rows;
  float x_scale, y_scale;
  bool half_pixel;
  fs::Padding padding;

  // Each output point needs its grid pair, and each batch its image; the channels are copied one for one.
  static std::optional<Sampling> of(const Tensor& out, const Tensor& in, const Tensor& grid, const Tensor& align,
                                    const Tensor& padding_mode, const Tensor& table) {
    const bool fits = in.dim(kBatch) >= out.dim(kBatch) && grid.dim(kBatch) >= out.dim(kBatch) &&
                      grid.dim(kHeight) == out.dim(kHeight) && grid.dim(kWidth) == out.dim(kWidth) &&
                      grid.dim(kDepth) == 2 && in.dim(kDepth) == out.dim(kDepth) && in.dim(kHeight) <= INT16_MAX &&
                      in.dim(kWidth) <= INT16_MAX;
    if (!fits) return std::nullopt;
    const CoordinateRows t = CoordinateRows::read(table);
    const auto height = static_cast<int32_t>(in.dim(kHeight)), width = static_cast<int32_t>(in.dim(kWidth));
    return Sampling{out.dim(kBatch),
                    size_t{out.dim(kHeight)} * out.dim(kWidth),
                    out.dim(kDepth),
                    {width, {t.low, t.x_span, t.x_inverse_span}},
                    {height, {t.low, t.y_span, t.y_inverse_span}},
                    t.x_scale,
                    t.y_scale,
                    !scalar<bool>(align),
                    fs::padding_of(scalar<int64_t>(padding_mode))};
  }

  fs::Cell column(Float16 gx) const { return fs::locate(fs::unnormalize(gx, x_scale, half_pixel), padding, columns); }
  fs::Cell row(Float16 gy) const { return fs::locate(fs::unnormalize(gy, y_scale, half_pixel), padding, rows); }
};

// One batch of the input, flat or blocked.
fs::FlatImage batch_of(const FlatTensor<Float16>& in, size_t b) {
  const size_t image = size_t{in.dim(kHeight)} * in.dim(kWidth) * in.dim(kDepth);
  return {in.data() + b * image, static_cast<int32_t>(in.dim(kHeight)), static_cast<int32_t>(in.dim(kWidth)),
          in.dim(kDepth)};
}

fs::BlockImage batch_of(const CroutonTensor<Float16>& in, size_t b) { return {image_of(in, static_cast<Coord>(b))}; }

template <typename In>
bool has_batches(const In& in) {
  if constexpr (std::is_same_v<In, CroutonTensor<Float16>>) {
    return has_images(in);
  } else {
    return true;
  }
}

// Walks the points of every batch: visit(image, grid pair, output channels).
template <typename In, typename Visit>
GraphStatus each_point(FlatTensor<Float16>& out, const In& in, const FlatTensor<Float16>& grid, const Sampling& s,
                       Visit visit) {
  for (size_t b = 0; b < s.batches; ++b) {
    const auto image = batch_of(in, b);
    const Float16* pairs = grid.data() + b * s.points * 2;
    Float16* result = out.data() + b * s.points * s.depth;
    for (size_t k = 0; k < s.points; ++k) visit(image, pairs + 2 * k, result + k * s.depth);
  }
  return GraphStatus::Ok;
}

template <typename In>
GraphStatus bilinear(FlatTensor<Float16>& out, const In& in, const FlatTensor<Float16>& grid, const Tensor& align,
                     const Tensor& padding_mode, const Tensor& table) {
  if (out.dim(kBatch) == 0) return GraphStatus::Ok;
  const std::optional<Sampling> s = Sampling::of(out, in, grid, align, padding_mode, table);
  if (!s || !has_batches(in)) return GraphStatus::ShapeMismatch;
  fs::Sums sums;
  return each_point(out, in, grid, *s, [&](const auto& image, const Float16* pair, Float16* result) {
    const fs::Cell x = s->column(pair[0]), y = s->row(pair[1]);
    const int32_t x1 = fs::next_index(x.index), y1 = fs::next_index(y.index);
    const decltype(image.at(0, 0)) corners[4] = {image.at(y.index, x.index), image.at(y.index, x1),
                                                 image.at(y1, x.index), image.at(y1, x1)};
    fs::blend_pixel(result, corners, fs::weights(x.fraction, y.fraction), s->depth, sums);
  });
}

// The forms with four integer operands: one not read, the padding mode, the lane controls and the table.
template <typename In>
GraphStatus bilinear4(FlatTensor<Float16>& out, const In& in, const FlatTensor<Float16>& grid, const Tensor& align,
                      const Tensor&, const Tensor& padding_mode, const Tensor&, const Tensor& table) {
  return bilinear(out, in, grid, align, padding_mode, table);
}

// The blocked forms with three: the padding mode, one not read, and the table.
GraphStatus bilinear3(FlatTensor<Float16>& out, const CroutonTensor<Float16>& in, const FlatTensor<Float16>& grid,
                      const Tensor& align, const Tensor& padding_mode, const Tensor&, const Tensor& table) {
  return bilinear(out, in, grid, align, padding_mode, table);
}

// How a fraction picks the nearer pixel. Halves go to the even one, except that a grid value of exactly +0.0 sends
// them up. The first rule compares the fraction and its complement as float16, so that fractions within float16's
// rounding of one half are halves; the second takes fractions up to 2^-14 above one half as halves.
enum class Rounding { kFloat16, kWindow };

template <Rounding kRounding>
int32_t nearest(fs::Cell cell, Float16 grid_value) {
  const bool tie_up = (cell.index & 1) != 0 || grid_value.bits() == 0;
  bool up;
  if constexpr (kRounding == Rounding::kFloat16) {
    const float f = Float16(cell.fraction), complement = Float16(1.0f - f);
    up = f > complement || (f == complement && tie_up);
  } else {
    constexpr float kHalfWindow = 0.50006103515625f;  // 0.5 + 2^-14
    up = cell.fraction > kHalfWindow || (cell.fraction >= 0.5f && tie_up);
  }
  return up ? fs::next_index(cell.index) : cell.index;
}

template <Rounding kRounding, typename In>
GraphStatus nearest_pixels(FlatTensor<Float16>& out, const In& in, const FlatTensor<Float16>& grid, const Tensor& align,
                           const Tensor& padding_mode, const Tensor&, const Tensor& table) {
  if (out.dim(kBatch) == 0) return GraphStatus::Ok;
  const std::optional<Sampling> s = Sampling::of(out, in, grid, align, padding_mode, table);
  if (!s || !has_batches(in)) return GraphStatus::ShapeMismatch;
  return each_point(out, in, grid, *s, [&](const auto& image, const Float16* pair, Float16* result) {
    const int32_t x = nearest<kRounding>(s->column(pair[0]), pair[0]), y = nearest<kRounding>(s->row(pair[1]), pair[1]);
    fs::copy(result, image.at(y, x), s->depth);
  });
}

using Flat = FlatTensor<Float16>;
using Blocked = CroutonTensor<Float16>;

constexpr OpVariant kVariants[] = {
    {op<bilinear4<Flat>>,
     {"GridSample@[f,F]e*3.t.fi*4", "GridSample.shortD@[f,F]e*3.t.fi*4", "GridSample.d16to32@[f,F]e*3.t.fi*4"},
     op_flags::kVector},
    {op<bilinear3>,
     {"GridSample.d32align.hfcrt@[f,F]e.[c,C]e.[f,F]e.t.fi*3",
      "GridSample.fp16.largeact.d32align.hfcrt@[f,F]e.[c,C]e.[f,F]e.t.fi*3"},
     op_flags::kVector},
    {op<nearest_pixels<Rounding::kFloat16, Flat>>,
     {"GridSample.nearest@[f,F]e*3.t.fi*3", "GridSample.nearest.shortD@[f,F]e*3.t.fi*3"},
     op_flags::kVector},
    {op<nearest_pixels<Rounding::kFloat16, Blocked>>,
     {"GridSample.nearest.hfcrt@[f,F]e.[c,C]e.[f,F]e.t.fi*3"},
     op_flags::kVector},
    {op<nearest_pixels<Rounding::kWindow, Blocked>>,
     {"GridSample.nearest.hfcrt^010@[f,F]e.[c,C]e.[f,F]e.t.fi*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
