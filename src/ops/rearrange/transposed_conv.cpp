// Transposed convolutions: the filter movers that prepare their weights, and the reference forms that compute them
// value by value in single precision.
//
// A transposed convolution spreads each input pixel over the output: pixel (y, x) meets filter tap (fy, fx) at output
// (y s_h + fy, x s_w + fx), less the leading pads. The reference forms gather instead: each output element sums the
// taps whose input coordinate comes out whole and inside the input.

#include <cmath>
#include <cstdint>
#include <optional>

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource2d = "transpose_conv2d";
constexpr const char* kSource3d = "transpose_conv3d";

// Element (0, 0, 0, 0) as a value truncated toward zero.
std::optional<int32_t> first_value(const Tensor& tensor) {
  const Reals values(tensor);
  if (Index4(values.sizes()).empty()) return std::nullopt;
  return truncated_int32(values.read(Index4(0, 0, 0, 0)));
}

// Every tensor as five axes, leading ones of size 1 where it has fewer.
Region five_axes(const Tensor& tensor) {
  const Region all = Region::all_axes(tensor);
  if (all.rank() >= 5) return all;
  IndexN sizes = IndexN::filled(5, 1);
  for (size_t k = 0; k < all.rank(); ++k) sizes[5 - all.rank() + k] = all.sizes()[k];
  return all.reshaped(sizes);
}

// The filter turned by half a circle in its two spatial axes: out[FH - 1 - i][FW - 1 - j] = in[i][j].
GraphStatus rotate_filter_180(Tensor& out, const Tensor& in) {
  const Region from = four_axes(in), to = four_axes(out);
  if (from.sizes() != to.sizes()) return GraphStatus::ShapeMismatch;
  const Index4 sizes(from.sizes());
  if (sizes.empty()) return GraphStatus::Ok;
  copy_phase(out, to.window(Index4(sizes.batch - 1, sizes.height - 1, 0, 0), sizes, Index4(-1, -1, 1, 1)), in, from);
  return GraphStatus::Ok;
}

// Frames fold into output channels: input frames q Fo to q Fo + Fo - 1 become output channel block q.
GraphStatus frames_to_output_channels(Tensor& out, const Tensor& in, const Tensor& frame_count) {
  const std::optional<int32_t> n = first_value(frame_count);
  if (!n) return GraphStatus::BadParameter;
  const Region from = Region::all_axes(in), to = Region::all_axes(out);
  if (from.rank() != 5 || to.rank() != 5) return GraphStatus::ShapeMismatch;
  const IndexN& is = from.sizes();
  const IndexN& os = to.sizes();
  if (os[1] != is[1]) return KIVRA_FAIL(GraphStatus::Failed, kSource3d, 160, "Expected matching in and out height\n");
  if (os[2] != is[2]) return KIVRA_FAIL(GraphStatus::Failed, kSource3d, 163, "Expected matching in and out width\n");
  if (*n < 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource3d, 166, "Expected a frame count of at least 1 got %d\n", *n);
  }
  if (os[0] * *n != is[0]) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource3d, 166, "Expected spatial depth to be %d got %d\n", int(is[0] / *n),
                      int(os[0]));
  }
  if (is[4] * *n != os[4]) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource3d, 169, "Expected out depth to be %d got %d\n", int(is[4] * *n),
                      int(os[4]));
  }
  if (os[3] != is[3]) return GraphStatus::ShapeMismatch;
  if (is[0] == 0) return GraphStatus::Ok;
  const IndexN block = is.with(0, os[0]);
  for (ptrdiff_t q = 0; q < *n; ++q) {
    copy_phase(out, to.window(IndexN(0, 0, 0, 0, q * is[4]), block), in,
               from.window(IndexN(q * os[0], 0, 0, 0, 0), block));
  }
  return GraphStatus::Ok;
}

// For every spatial tap, K copies of its Ci x Co matrix down a diagonal: copy k starts at row k Ci and column k A B.
// Copies are cut off at the output's edges; everything else is zero.
GraphStatus spread_filter_diagonally(Tensor& out, const Tensor& in, const Tensor& a, const Tensor& b, const Tensor& k) {
  KIVRA_DEBUG(kSource3d, 199, "rearrange weights for TransposeConv3D\n");
  const std::optional<int32_t> copies = first_value(k), rows_a = first_value(a), rows_b = first_value(b);
  if (!copies || !rows_a || !rows_b) return GraphStatus::BadParameter;
  if (*copies < 0 || *rows_a < 0 || *rows_b < 0) return GraphStatus::Failed;
  const Region from = Region::all_axes(in);
  if (from.rank() != 5 || out.rank() != 4) return GraphStatus::ShapeMismatch;
  const Region to = five_axes(out);
  const IndexN& is = from.sizes();
  const IndexN& os = to.sizes();
  if (os[1] < is[1] || os[2] < is[2]) return GraphStatus::ShapeMismatch;
  fill(to, ElementBits::of(out, 0.0f));
  const int64_t span = int64_t{*rows_a} * *rows_b, inputs = is[3], outputs = is[4];
  if (is[0] == 0 || inputs == 0 || outputs == 0) return GraphStatus::Ok;
  for (int64_t copy = 0; copy < *copies; ++copy) {
    const int64_t row = copy * inputs, column = copy * span;
    if (row >= os[3] || column >= os[4]) break;
    const IndexN sizes(1, is[1], is[2], std::min(inputs, os[3] - row), std::min(outputs, os[4] - column));
    copy_phase(out, to.window(IndexN(0, 0, 0, row, column), sizes), in, from.window(IndexN(0, 0, 0, 0, 0), sizes));
  }
  return GraphStatus::Ok;
}

// The coordinate of an input that an output coordinate and a tap meet at, if it comes out whole and inside.
std::optional<ptrdiff_t> meeting(ptrdiff_t offset, ptrdiff_t stride, ptrdiff_t size) {
  if (offset % stride != 0) return std::nullopt;
  const ptrdiff_t at = offset / stride;
  if (at < 0 || at >= size) return std::nullopt;
  return at;
}

// A per-channel table has an entry at (0, 0, 0, oc) for each output channel.
bool covers_channels(const Reals& table, ptrdiff_t channels) {
  const Index4 sizes(table.sizes());
  return channels == 0 || (sizes.batch > 0 && sizes.height > 0 && sizes.width > 0 && sizes.depth >= channels);
}

GraphStatus transpose_conv2d(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& bias,
                             const Tensor& stride, const Tensor& scale) {
  const Reals output(out, four_axes(out)), input(in, four_axes(in)), taps(filter, four_axes(filter));
  const Reals biases(bias), scales(scale);
  const Index4 os(output.sizes()), is(input.sizes()), fs(taps.sizes());
  const Index4 strides(four_axes(stride).sizes());
  KIVRA_WARNING(kSource2d, 81,
                "TransposeConv2d_valid using reference code! in(h x w x d)=%zdx%zdx%zd filt(h x w)=%zdx%zd stride(h x "
                "w)=%zdx%zd, (%s)\n",
                is.height, is.width, is.depth, fs.batch, fs.height, strides.height, strides.width,
                "GraphStatus transpose_conv2d_ref_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, "
                "const Tensor &, const Tensor &) [Ttype = Tensor, filt_Ttype = Tensor]");
  if (strides.height < 1 || strides.width < 1) return GraphStatus::Failed;
  if (os.batch < is.batch || fs.width < is.depth || fs.depth < os.depth || !covers_channels(biases, os.depth) ||
      !covers_channels(scales, os.depth)) {
    return GraphStatus::ShapeMismatch;
  }
  for_each_index(Index4(is.batch, os.height, os.width, os.depth), [&](Coord n, Coord oh, Coord ow, Coord oc) {
    float sum = biases.read(Index4(0, 0, 0, oc));
    for (ptrdiff_t fy = 0; fy < fs.batch; ++fy) {
      const std::optional<ptrdiff_t> iy = oh < fy ? std::nullopt : meeting(oh - fy, strides.height, is.height);
      if (!iy) continue;
      for (ptrdiff_t fx = 0; fx < fs.height; ++fx) {
        const std::optional<ptrdiff_t> ix = ow < fx ? std::nullopt : meeting(ow - fx, strides.width, is.width);
        if (!ix) continue;
        for (ptrdiff_t c = 0; c < is.depth; ++c) {
          sum = std::fma(input.read(Index4(n, *iy, *ix, c)), taps.read(Index4(fy, fx, c, oc)), sum);
        }
      }
    }
    output.write(Index4(n, oh, ow, oc), sum * scales.read(Index4(0, 0, 0, oc)));
  });
  return GraphStatus::Ok;
}

// Three entries of a parameter tensor along one axis, truncated toward zero.
std::optional<std::array<int32_t, 3>> three_along(const Tensor& tensor, size_t axis) {
  const Reals values(tensor);
  const Index4 sizes(values.sizes());
  if (sizes.empty() || sizes[axis] < 3) return std::nullopt;
  std::array<int32_t, 3> entries;
  for (size_t i = 0; i < 3; ++i) entries[i] = truncated_int32(values.read(Index4().with(axis, ptrdiff_t(i))));
  return entries;
}

// The batched form takes five-axis activations, the other four, which read as one batch.
GraphStatus transpose_conv3d(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& bias,
                             const Tensor& stride, const Tensor& pad, const Tensor&, const Tensor& scale,
                             size_t activation_rank) {
  const std::optional<std::array<int32_t, 3>> strides = three_along(stride, kDepth), pads = three_along(pad, kWidth);
  if (!strides || !pads) return GraphStatus::BadParameter;
  if ((*strides)[0] < 1 || (*strides)[1] < 1 || (*strides)[2] < 1) return GraphStatus::Failed;
  if (in.rank() != activation_rank || out.rank() != activation_rank || filter.rank() != 5) {
    return GraphStatus::ShapeMismatch;
  }
  const Reals output(out, five_axes(out)), input(in, five_axes(in)), taps(filter, Region::all_axes(filter));
  const Reals biases(bias), scales(scale);
  const IndexN& os = output.sizes();
  const IndexN& is = input.sizes();
  const IndexN& fs = taps.sizes();
  if (os[0] < is[0] || fs[3] < is[4] || fs[4] < os[4] || !covers_channels(biases, os[4]) ||
      !covers_channels(scales, os[4])) {
    return GraphStatus::ShapeMismatch;
  }
  const auto at = [&](ptrdiff_t o, size_t axis, ptrdiff_t f) {
    return meeting(o + (*pads)[axis] - f, (*strides)[axis], is[axis + 1]);
  };
  for_each_index(IndexN(is[0], os[1], os[2], os[3], os[4]), [&](const IndexN& o) {
    float sum = biases.read(Index4(0, 0, 0, o[4]));
    for (ptrdiff_t fd = 0; fd < fs[0]; ++fd) {
      const std::optional<ptrdiff_t> id = at(o[1], 0, fd);
      if (!id) continue;
      for (ptrdiff_t fh = 0; fh < fs[1]; ++fh) {
        const std::optional<ptrdiff_t> ih = at(o[2], 1, fh);
        if (!ih) continue;
        for (ptrdiff_t fw = 0; fw < fs[2]; ++fw) {
          const std::optional<ptrdiff_t> iw = at(o[3], 2, fw);
          if (!iw) continue;
          for (ptrdiff_t c = 0; c < is[4]; ++c) {
            sum = std::fma(input.read(IndexN(o[0], *id, *ih, *iw, c)), taps.read(IndexN(fd, fh, fw, c, o[4])), sum);
          }
        }
      }
    }
    output.write(o, scales.read(Index4(0, 0, 0, o[4])) * sum);
  });
  return GraphStatus::Ok;
}

GraphStatus transpose_conv3d_batched(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& bias,
                                     const Tensor& stride, const Tensor& pad, const Tensor& unused,
                                     const Tensor& scale) {
  return transpose_conv3d(out, in, filter, bias, stride, pad, unused, scale, 5);
}

GraphStatus transpose_conv3d_single(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& bias,
                                    const Tensor& stride, const Tensor& pad, const Tensor& unused,
                                    const Tensor& scale) {
  return transpose_conv3d(out, in, filter, bias, stride, pad, unused, scale, 4);
}

constexpr OpVariant kVariants[] = {
    {op<rotate_filter_180>, {"RotateHW180@{f,F}{f,e}*2", "RotateHW180@t*2"}, op_flags::kPreparesConstants},
    {op<frames_to_output_channels>, {"TransposeConv3D.weightsF2D@f5{B,e}*2.fi"}, op_flags::kPreparesConstants},
    {op<spread_filter_diagonally>, {"TransposeConv3D.rearrange_weights@f{B,e}.f5$1.t*3"}, op_flags::kPreparesConstants},
    {op<transpose_conv2d>, {"TransposeConv2D@t*6"}},
    {op<transpose_conv3d_batched>, {"VREK_Transpose_Conv3d_w_scale_batch@t*8"}},
    {op<transpose_conv3d_single>, {"VREK_Transpose_Conv3d_w_scale@t*8"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
