// Grid sampling in fixed point: every output point takes the input's channels at the pixel position that its grid
// codes name, by a bilinear blend of four corners or by the nearest pixel.
//
// The samplers blend and pick stored codes, which are of the input's encoding; an output of another encoding has
// its codes requantized once they are written, so that it holds the same values.
//
// The many named forms of the sampler differ in the depths they were tuned for, in where their tensors live and in
// the working space they borrow; they compute the same codes, so each is a row over one of a few functions here. A
// lane-control operand, a scratch output or a double buffer is accepted and never read: each element's place is
// computed directly, and nothing else is written.
#include "kernels/grid_sample.h"

#include <algorithm>
#include <cstring>

#include "ops/sampling/bilinear_slice.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

namespace gs = grid_sample;

// The sizes of one sampling: the output's batches and points, and the input image that each batch reads.
struct Geometry {
  size_t batches, points, depth;  // Of the output.
  int32_t height, width;          // Of the input.
  size_t in_depth, grid_depth;    // Elements per pixel of the input and of the grid.
};

// The grid and the input must hold every batch that the output asks for, the grid must name a position for every
// output point, and, where channels are copied one for one, the depths must agree.
bool fits(const Tensor& out, const Tensor& in, const Tensor& grid, bool same_depth, Geometry& g, size_t axes = 2) {
  g = {out.dim(kBatch),
       out.dim(kHeight) * out.dim(kWidth),
       out.dim(kDepth),
       static_cast<int32_t>(std::min<size_t>(in.dim(kHeight), INT16_MAX)),
       static_cast<int32_t>(std::min<size_t>(in.dim(kWidth), INT16_MAX)),
       in.dim(kDepth),
       grid.dim(kDepth)};
  return in.dim(kBatch) >= g.batches && grid.dim(kBatch) >= g.batches && grid.dim(kHeight) == out.dim(kHeight) &&
         grid.dim(kWidth) == out.dim(kWidth) && g.grid_depth >= axes && (!same_depth || g.in_depth == g.depth) &&
         in.dim(kHeight) <= INT16_MAX && in.dim(kWidth) <= INT16_MAX;
}

// The value of every corner outside the input: the input's zero point, or 0 for plain integers.
template <typename Code>
Code padding_code(const Tensor& in) {
  if constexpr (std::is_signed_v<Code>) {
    return 0;
  } else {
    return static_cast<Code>(in.interface_offset());
  }
}

gs::CoordinateTable table_of(const Tensor& table) {
  return gs::CoordinateTable::read(parameter_span<int32_t>(table, gs::CoordinateTable::kWords));
}

// The codes outside which a point is given the zero point without being sampled.
struct EarlyExit {
  gs::CodeBounds x, y;

  bool keeps(uint32_t gx, uint32_t gy) const { return x.holds(gx) && y.holds(gy); }

  static EarlyExit of(const Tensor& grid, const Tensor& align, const Geometry& g) {
    const bool aligned = scalar<bool>(align);
    const double zero = grid.interface_offset(), step = grid.interface_scale();
    return {gs::CodeBounds::of(zero, step, g.width, aligned), gs::CodeBounds::of(zero, step, g.height, aligned)};
  }
};

template <typename Code>
Code blend(Code p00, Code p10, Code p01, Code p11, uint32_t fx, uint32_t fy) {
  if constexpr (sizeof(Code) == 1) {
    return gs::blend8(p00, p10, p01, p11, fx, fy);
  } else if constexpr (sizeof(Code) == 2) {
    return gs::blend16(p00, p10, p01, p11, fx, fy);
  } else {
    return gs::blend_i32(p00, p10, p01, p11, fx, fy);
  }
}

// The bilinear sampler of every form. An early-exit form gives a point whose codes lie outside the bounds the zero
// point at once, whatever the padding mode.
template <typename Code, typename GridCode, bool kEarlyExit>
GraphStatus bilinear(FlatTensor<Code>& out, const FlatTensor<Code>& in, const FlatTensor<GridCode>& grid,
                     const Tensor& align, const Tensor&, const Tensor& padding_mode, const Tensor&,
                     const Tensor& table) {
  Geometry g;
  if (!fits(out, in, grid, true, g)) return GraphStatus::ShapeMismatch;
  const gs::CoordinateTable t = table_of(table);
  const gs::Padding padding = gs::padding_of(scalar<int64_t>(padding_mode));
  const Code zero = padding_code<Code>(in);
  const EarlyExit bounds = kEarlyExit ? EarlyExit::of(grid, align, g) : EarlyExit{};
  const size_t image = size_t(g.height) * g.width * g.depth;
  for (size_t b = 0; b < g.batches; ++b) {
    const Code* pixels = in.data() + b * image;
    const GridCode* codes = grid.data() + b * g.points * g.grid_depth;
    Code* result = out.data() + b * g.points * g.depth;
    for (size_t k = 0; k < g.points; ++k, codes += g.grid_depth, result += g.depth) {
      if (kEarlyExit && !bounds.keeps(codes[0], codes[1])) {
        std::fill_n(result, g.depth, zero);
        continue;
      }
      const gs::Point p = gs::locate(codes[0], codes[1], t, padding, g.width, g.height);
      const int32_t x1 = gs::next_index(p.x.index), y1 = gs::next_index(p.y.index);
      const auto corner = [&](int32_t x, int32_t y) -> const Code* {
        if (!gs::inside(x, g.width) || !gs::inside(y, g.height)) return nullptr;
        return pixels + (size_t(y) * g.width + x) * g.depth;
      };
      const Code *c00 = corner(p.x.index, p.y.index), *c10 = corner(x1, p.y.index), *c01 = corner(p.x.index, y1),
                 *c11 = corner(x1, y1);
      if (c00 && c10 && c01 && c11) {  // The usual case, without a test for each element.
        for (size_t c = 0; c < g.depth; ++c) {
          result[c] = blend<Code>(c00[c], c10[c], c01[c], c11[c], p.x.fraction, p.y.fraction);
        }
        continue;
      }
      const auto at = [zero](const Code* row, size_t c) { return row ? row[c] : zero; };
      for (size_t c = 0; c < g.depth; ++c) {
        result[c] = blend<Code>(at(c00, c), at(c10, c), at(c01, c), at(c11, c), p.x.fraction, p.y.fraction);
      }
    }
  }
  requantize_if(out.data(), g.batches * g.points * g.depth, requantization_to(out, in));
  return GraphStatus::Ok;
}

// The forms with a second output for their working space. Those that keep the space in VTCM compare the sizes first
// and say which they found.
template <typename Code, bool kEarlyExit, bool kChecksSizes>
GraphStatus with_scratch(FlatTensor<Code>& out, Tensor&, const FlatTensor<Code>& in, const FlatTensor<Code>& grid,
                         const Tensor& align, const Tensor& first, const Tensor& padding_mode, const Tensor& third,
                         const Tensor& table) {
  if constexpr (kChecksSizes) {
    const bool sizes_agree = out.dim(kBatch) == grid.dim(kBatch) && out.dim(kHeight) == grid.dim(kHeight) &&
                             out.dim(kWidth) == grid.dim(kWidth) && out.dim(kDepth) == in.dim(kDepth);
    if (!sizes_agree) {
      const auto size = [](const Tensor& t, size_t axis) { return size_t{t.dim(axis)}; };
      KIVRA_ERROR("grid_sample", 1064,
                  "Wrong dimensions. Input size is [%zu, %zu, %zu, %zu], Grid size is [%zu, %zu, %zu, %zu] and Output "
                  "size is [%zu, %zu, %zu, %zu]\n",
                  size(in, kBatch), size(in, kHeight), size(in, kWidth), size(in, kDepth), size(grid, kBatch),
                  size(grid, kHeight), size(grid, kWidth), size(grid, kDepth), size(out, kBatch), size(out, kHeight),
                  size(out, kWidth), size(out, kDepth));
      return GraphStatus::ShapeMismatch;
    }
  }
  return bilinear<Code, Code, kEarlyExit>(out, in, grid, align, first, padding_mode, third, table);
}

// The nearest pixel's channels, or the zero point where it lies outside the input.
template <typename Code, typename GridCode>
GraphStatus nearest(FlatTensor<Code>& out, const FlatTensor<Code>& in, const FlatTensor<GridCode>& grid, const Tensor&,
                    const Tensor& padding_mode, const Tensor&, const Tensor& table) {
  Geometry g;
  if (!fits(out, in, grid, true, g)) return GraphStatus::ShapeMismatch;
  const gs::CoordinateTable t = table_of(table);
  const gs::Padding padding = gs::padding_of(scalar<int64_t>(padding_mode));
  const Code zero = padding_code<Code>(in);
  const size_t image = size_t(g.height) * g.width * g.depth;
  for (size_t b = 0; b < g.batches; ++b) {
    const GridCode* codes = grid.data() + b * g.points * g.grid_depth;
    Code* result = out.data() + b * g.points * g.depth;
    for (size_t k = 0; k < g.points; ++k, codes += g.grid_depth, result += g.depth) {
      const gs::Point p = gs::locate(codes[0], codes[1], t, padding, g.width, g.height);
      const int32_t x = gs::nearest(p.x), y = gs::nearest(p.y);
      if (gs::inside(x, g.width) && gs::inside(y, g.height)) {
        std::copy_n(in.data() + b * image + (size_t(y) * g.width + x) * g.depth, g.depth, result);
      } else {
        std::fill_n(result, g.depth, zero);
      }
    }
  }
  requantize_if(out.data(), g.batches * g.points * g.depth, requantization_to(out, in));
  return GraphStatus::Ok;
}

// Nearest sampling of the first 32 channels of a blocked input into slots of 32 channels: the input's channels, then
// zeros, which are not requantized. A point outside gives the zero point in the input's channels (plain integers
// give 0 throughout).
template <typename OutCode, typename InCode, typename GridCode>
GraphStatus nearest_blocked(FlatTensor<OutCode>& out, const CroutonTensor<InCode>& in, const FlatTensor<GridCode>& grid,
                            const Tensor&, const Tensor&, const Tensor& padding_mode, const Tensor&,
                            const Tensor& table) {
  constexpr size_t kSlot = 32;
  Geometry g;
  if (!fits(out, in, grid, false, g) || g.depth != kSlot) return GraphStatus::ShapeMismatch;
  const gs::CoordinateTable t = table_of(table);
  const gs::Padding padding = gs::padding_of(scalar<int64_t>(padding_mode));
  const auto zero = static_cast<OutCode>(padding_code<InCode>(in));
  const size_t copied = std::min(g.in_depth, kSlot);
  const auto requantization = requantization_to(out, in);
  for (size_t b = 0; b < g.batches; ++b) {
    const GridCode* codes = grid.data() + b * g.points * g.grid_depth;
    OutCode* result = out.data() + b * g.points * kSlot;
    for (size_t k = 0; k < g.points; ++k, codes += g.grid_depth, result += kSlot) {
      const gs::Point p = gs::locate(codes[0], codes[1], t, padding, g.width, g.height);
      const int32_t x = gs::nearest(p.x), y = gs::nearest(p.y);
      const bool valid = gs::inside(x, g.width) && gs::inside(y, g.height);
      for (size_t c = 0; c < copied; ++c) {
        result[c] = valid ? static_cast<OutCode>(in.at(Coord(b), Coord(y), Coord(x), Coord(c))) : zero;
      }
      requantize_if(result, copied, requantization);
      std::fill(result + copied, result + kSlot, OutCode{0});
    }
  }
  return GraphStatus::Ok;
}

// Nearest sampling at source pixels that the host worked out: for each output point, y × W + x in the batch's image.
// The same table serves every batch unless it holds one for each.
GraphStatus nearest_at_indices(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in,
                               const FlatTensor<int32_t>& indices) {
  const size_t batches = out.dim(kBatch), points = out.dim(kHeight) * out.dim(kWidth), depth = out.dim(kDepth);
  const size_t pixels = in.dim(kHeight) * in.dim(kWidth);
  if (in.dim(kBatch) < batches || in.dim(kDepth) != depth || indices.element_count() < points) {
    return GraphStatus::ShapeMismatch;
  }
  const bool per_batch = indices.element_count() >= batches * points;
  const auto zero = static_cast<uint8_t>(in.interface_offset());
  for (size_t b = 0; b < batches; ++b) {
    const int32_t* index = indices.data() + (per_batch ? b * points : 0);
    uint8_t* result = out.data() + b * points * depth;
    for (size_t k = 0; k < points; ++k, result += depth) {
      if (index[k] >= 0 && size_t(index[k]) < pixels) {
        std::copy_n(in.data() + (b * pixels + size_t(index[k])) * depth, depth, result);
      } else {
        std::fill_n(result, depth, zero);
      }
    }
  }
  requantize_if(out.data(), batches * points * depth, requantization_to(out, in));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<bilinear<uint16_t, uint16_t, false>>,
     {"GridSample@{f,F}H*3.t.fi*4", "GridSample@FH.fH.FH.t.fi*4", "GridSample.shortD@{f,F}H*3.t.fi*4",
      "GridSample.d16to32@{f,F}H*3.t.fi*4", "GridSample.d32@{f,F}H*3.t.fi*4"},
     op_flags::kVector},
    {op<bilinear<uint16_t, uint16_t, true>>,
     {"GridSample.early_exit@{f,F}H*3.t.fi*4", "GridSample.early_exit@FH.fH.FH.t.fi*4",
      "GridSample.shortD.early_exit@{f,F}H*3.t.fi*4", "GridSample.d16to32.early_exit@{f,F}H*3.t.fi*4",
      "GridSample.d32.early_exit@{f,F}H*3.t.fi*4"},
     op_flags::kVector},
    {op<bilinear<uint8_t, uint8_t, false>>,
     {"GridSample@{f,F}B*3.t.fi*4", "GridSample.shortD@{f,F}B*3.t.fi*4", "GridSample.d16to32@{f,F}B*3.t.fi*4",
      "GridSample.d32@{f,F}B*3.t.fi*4", "GridSample.bilinear.u8.d32to64@{fB*3,FB*3,fB*2.FB,FB*2.fB}.t.fi*4",
      "GridSample.u8.d64@{fB*3,FB*3,fB*2.FB,FB*2.fB}.t.fi*4"},
     op_flags::kVector},
    {op<bilinear<uint8_t, uint8_t, true>>,
     {"GridSample.early_exit@{f,F}B*3.t.fi*4", "GridSample.shortD.early_exit@{f,F}B*3.t.fi*4",
      "GridSample.d16to32.early_exit@{f,F}B*3.t.fi*4", "GridSample.d32.early_exit@{f,F}B*3.t.fi*4"},
     op_flags::kVector},
    {op<bilinear<int32_t, uint16_t, false>>, {"GridSample.bilinear.i32@fi*2.fH.t.fi*4"}, op_flags::kVector},

    {op<with_scratch<uint8_t, false, false>>,
     {"GridSample_double_buffer.shortD@{f,F}B*4.t.fi*4", "GridSample_Scratch.shortD@fB*4.t.fi*4"},
     op_flags::kVector},
    {op<with_scratch<uint8_t, true, false>>,
     {"GridSample_double_buffer.shortD.early_exit@{f,F}B*4.t.fi*4", "GridSample_Scratch.shortD.early_exit@fB*4.t.fi*4"},
     op_flags::kVector},
    {op<with_scratch<uint16_t, false, false>>,
     {"GridSample_double_buffer.shortD@{f,F}H*4.t.fi*4", "GridSample_Scratch.shortD@fH*4.t.fi*4"},
     op_flags::kVector},
    {op<with_scratch<uint16_t, true, false>>,
     {"GridSample_double_buffer.shortD.early_exit@{f,F}H*4.t.fi*4", "GridSample_Scratch.shortD.early_exit@fH*4.t.fi*4"},
     op_flags::kVector},
    {op<with_scratch<uint8_t, false, true>>, {"GridSample_Scratch.shortD@FB*4.t.fi*4"}, op_flags::kVector},
    {op<with_scratch<uint8_t, true, true>>, {"GridSample_Scratch.shortD.early_exit@FB*4.t.fi*4"}, op_flags::kVector},
    {op<with_scratch<uint16_t, false, true>>, {"GridSample_Scratch.shortD@FH*4.t.fi*4"}, op_flags::kVector},
    {op<with_scratch<uint16_t, true, true>>, {"GridSample_Scratch.shortD.early_exit@FH*4.t.fi*4"}, op_flags::kVector},

    {op<nearest<uint16_t, uint16_t>>, {"GridSample.{nearest,nearest.shortD}@{f,F}H*3.t.fi*3"}, op_flags::kVector},
    {op<nearest<uint8_t, uint8_t>>, {"GridSample.{nearest,nearest.shortD}@{f,F}B*3.t.fi*3"}, op_flags::kVector},
    {op<nearest<int32_t, uint16_t>>, {"GridSample.nearest.i32@{f,F}i*2.$1H.t.fi*3"}, op_flags::kVector},
    {op<nearest<int32_t, uint8_t>>, {"GridSample.nearest.i32@{f,F}i*2.$1B.t.fi*3"}, op_flags::kVector},
    {op<nearest_blocked<uint8_t, uint8_t, uint8_t>>, {"GridSample.nearest.crouton@FB.CB.FB.t.fi*4"}, op_flags::kVector},
    {op<nearest_blocked<uint16_t, uint16_t, uint16_t>>,
     {"GridSample.nearest.crouton@FH.CH.FH.t.fi*4"},
     op_flags::kVector},
    {op<nearest_blocked<int32_t, int32_t, uint8_t>>,
     {"GridSample.nearest.crouton.i32@fi.ci.fB.t.fi*4"},
     op_flags::kVector},
    {op<nearest_blocked<int32_t, int32_t, uint16_t>>,
     {"GridSample.nearest.crouton.i32@fi.ci.fH.t.fi*4"},
     op_flags::kVector},
    {op<nearest_blocked<uint8_t, uint8_t, uint16_t>>, {"GridSample.crouton.u8.u16@FB.CB.FH.t.fi*4"}, op_flags::kVector},
    {op<nearest_at_indices>, {"GridSample.nearest.static.opt@FB*2.{f,F}i"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
