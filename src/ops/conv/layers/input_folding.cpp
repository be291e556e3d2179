// Ops that make a strided convolution, or one of few channels, into one that suits the matrix unit: by moving
// neighbouring pixels into the channels of the input, and the taps of the filter to match.

#include <algorithm>

#include "kernels/float16.h"
#include "kernels/im2col.h"
#include "kernels/matrix/space_to_depth.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr size_t kBlockDepth = 32;
constexpr const char* kSource = "conv_tpl";

// These ops move codes and compute nothing, so an output of another encoding than its input's would hold the input's
// codes under a meaning they do not have: it is refused.
GraphStatus refuse_another_encoding(const Tensor& out, const Tensor& in) {
  return KIVRA_FAIL(GraphStatus::BadParameter, kSource, 0,
                    "the output's encoding (offset %d, step %g) is not the input's (offset %d, step %g), and the codes "
                    "are only moved\n",
                    out.interface_offset(), static_cast<double>(out.interface_scale()), in.interface_offset(),
                    static_cast<double>(in.interface_scale()));
}

// ---- Space to depth

struct Fold {
  FoldKernel* for_bytes;
  FoldKernel* for_words;
  size_t phases;
};

constexpr Fold kSquare{space2x2todepth_b_stride2, space2x2todepth_h_stride2, 4};
constexpr Fold kMirroredSquare{space2x2todepth_b_stride2_wtile, space2x2todepth_h_stride2_wtile, 4};
constexpr Fold kColumns{space1x2wtTodepth_b_stride2, space1x2todepth_h_stride2, 2};
constexpr Fold kRows{space2x1wtTodepth_b_stride2, space2x1todepth_h_stride2, 2};
constexpr Fold kThreeOfFour{space3x3todepth_b_stride4, space3x3todepth_h_stride4, 9};

size_t folded_depth(const Tensor& in, const Fold& fold) {
  return round_up<size_t>(in.dim(kDepth), kBlockDepth) * fold.phases;
}

GraphStatus fold_images(Tensor& out, const Tensor& in, const Fold& fold, bool column_parity = false) {
  if (!same_encoding(out, in)) return refuse_another_encoding(out, in);
  const BlockGrid to(out), from(in);
  if (!to.is_aligned() || from.offset().depth != 0 || out.dim(kBatch) < in.dim(kBatch) ||
      round_up<size_t>(out.dim(kDepth), kBlockDepth) < folded_depth(in, fold)) {
    return GraphStatus::ShapeMismatch;
  }
  // The kernels read an output without sizes as one that has room for all.
  if (out.element_count() == 0) return GraphStatus::Ok;
  FoldKernel* const kernel = in.element_bytes() == 1 ? fold.for_bytes : fold.for_words;
  const uint32_t offset = from.offset().height * in.layout().block[kWidth] + from.offset().width;
  for (uint32_t b = 0; b < in.dim(kBatch); ++b) kernel(to.batch(b), from.batch(b), offset, column_parity);
  return GraphStatus::Ok;
}

void log_fold(int line, const char* name, const Tensor& out, const Tensor& in, const Fold& fold, bool column_parity) {
  KIVRA_DEBUG(kSource, line, ">>> %s <<< in_dims=%ux%ux%ux%u out_dims=%ux%ux%ux%zu (%ux%ux%ux%u) out_max=%ux%ux%ux%u\n",
              name, in.dim(0), in.dim(1), in.dim(2), in.dim(3), in.dim(0), (in.dim(1) + 1) / 2,
              (in.dim(2) + 1 + column_parity) / 2, folded_depth(in, fold), out.dim(0), out.dim(1), out.dim(2),
              out.dim(3), out.max_dim(0), out.max_dim(1), out.max_dim(2), out.max_dim(3));
}

GraphStatus conv_stride2_s2d(Tensor& out, const Tensor& in, const TensorShape<4>& stride) {
  const uint32_t row_stride = stride.dim(0), column_stride = stride.dim(1);
  const Fold& fold = row_stride == 1 ? kColumns : column_stride == 1 ? kRows : kSquare;
  const bool column_parity = column_stride != 1 && column_stride % 2 != 0;
  log_fold(41, __func__, out, in, fold, column_parity);
  return fold_images(out, in, fold, column_parity);
}

GraphStatus conv_stride2_s2d_wtile(Tensor& out, const Tensor& in, const TensorShape<4>& stride, const Tensor& tiled) {
  if (!scalar<bool>(tiled)) return conv_stride2_s2d(out, in, stride);
  log_fold(106, __func__, out, in, kMirroredSquare, false);
  return fold_images(out, in, kMirroredSquare);
}

GraphStatus conv3x3s4_s2d(Tensor& out, const Tensor& in) { return fold_images(out, in, kThreeOfFour); }

// Every 32 input channels of the filter become 32 for each of its taps.
GraphStatus conv3x3s4_rearrange_weights(Tensor& out, const Tensor& in) {
  const size_t taps = size_of_axes(in, 0, kInputs), inputs = in.dim(kInputs), outputs = in.dim(kOutputs);
  const size_t chunks = ceil_div(inputs, kBlockDepth);
  if (size_of_axes(out, 0, kOutputs) != chunks * taps * kBlockDepth || out.dim(kOutputs) < outputs) {
    return GraphStatus::ShapeMismatch;
  }
  const Region to = Region(out).reshaped({chunks, taps, kBlockDepth, out.dim(kOutputs)});
  const Region from = Region(in).reshaped({1, taps, inputs, outputs});
  fill(to, in.interface_offset());
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    const Index4 sizes{1, taps, std::min(kBlockDepth, inputs - chunk * kBlockDepth), outputs};
    copy(to.window({chunk, 0, 0, 0}, sizes), from.window({0, 0, chunk * kBlockDepth, 0}, sizes));
  }
  return GraphStatus::Ok;
}

// ---- im2col

// The input pixels that go into the channels of one: the whole window if that fits a block, else two rows of it.
struct Patch {
  Patch(size_t height, size_t width, size_t depth) : is_whole(height * width * depth <= kBlockDepth) {
    rows = is_whole ? height : 2;
    columns = is_whole || width * depth <= kBlockDepth / 2 ? width : kBlockDepth / 2 / depth;
  }

  bool is_whole;
  size_t rows, columns;
};

// The output's rows may be wider than the filter has outputs: each row gets those, and keeps what lies past them. A
// whole window makes the first tap alone, and leaves the others as they are.
GraphStatus im2col_weights(Tensor& out, const Tensor& in) {
  const size_t height = in.dim(kFilterRows), width = in.dim(kFilterColumns), inputs = in.dim(kInputs);
  const size_t outputs = in.dim(kOutputs);
  const Patch patch(height, width, inputs);
  if (out.dim(kInputs) < patch.rows * patch.columns * inputs || out.dim(kOutputs) < outputs) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t tap_rows = patch.is_whole ? std::min<size_t>(out.dim(kFilterRows), 1) : out.dim(kFilterRows);
  const size_t tap_columns = patch.is_whole ? std::min<size_t>(out.dim(kFilterColumns), 1) : out.dim(kFilterColumns);
  if (tap_rows == 0 || tap_columns == 0) return GraphStatus::Ok;
  fill(Region(out).window({}, {tap_rows, tap_columns, out.dim(kInputs), outputs}), out.interface_offset());
  // Without channels a patch would have as many columns as the filter, each of them empty.
  if (in.element_count() == 0) return GraphStatus::Ok;

  // Patches lie two pixels apart, so all but the first of a row bring only their last two columns.
  const Index4 tap_sizes{1, 1, inputs, outputs};
  const Index4 places{tap_rows, tap_columns, patch.rows, patch.columns};
  for_each_index(places, [&](size_t i, size_t j, size_t patch_row, size_t patch_column) {
    const size_t row = 2 * i + patch_row, column = 2 * j + patch_column;
    if (row >= height || column >= width || (j != 0 && patch_column + 2 < patch.columns)) return;
    copy(Region(out).window({i, j, (patch_row * patch.columns + patch_column) * inputs, 0}, tap_sizes),
         Region(in).window({row, column, 0, 0}, tap_sizes));
  });
  return GraphStatus::Ok;
}

// Some windows over a single channel stay whole though they take several blocks.
template <typename Code>
Im2colShape im2col_shape(const Tensor& in, const Tensor& filter, const Tensor& stride) {
  const size_t height = filter.dim(kFilterRows), width = filter.dim(kFilterColumns), depth = filter.dim(kInputs);
  const auto has_stride = [&](size_t step) { return stride.dim(kHeight) == step && stride.dim(kWidth) == step; };
  const bool stays_whole =
      depth == 1 && ((height == 8 && width == 8 && has_stride(8)) || (sizeof(Code) == 1 && has_stride(1)));
  const Patch patch(height, width, depth);
  return {in.dim(kHeight),
          in.dim(kWidth),
          in.dim(kDepth),
          stays_whole ? height : patch.rows,
          stays_whole ? width : patch.columns,
          stride.dim(kHeight),
          stride.dim(kWidth)};
}

bool im2col_fits(const Tensor& out, const Tensor& in, const Tensor& filter, const Im2colShape& shape) {
  const size_t room = round_up<size_t>(out.dim(kDepth), kBlockDepth);
  return BlockGrid(out).is_aligned() && out.dim(kBatch) >= in.dim(kBatch) && shape.height != 0 &&
         shape.stride_height != 0 && shape.window_width != 0 && shape.depth != 0 &&
         shape.depth == filter.dim(kInputs) && shape.window_height * shape.window_width <= room / shape.depth &&
         out.dim(kWidth) <= window_count(shape.width, shape.window_width, shape.stride_width);
}

template <typename Code, auto kKernel>
GraphStatus inconv_im2col(CroutonTensor<Code>& out, const FlatTensor<Code>& in, const TensorShape<4>& filter,
                          const Tensor& stride) {
  if (!same_encoding(out, in)) return refuse_another_encoding(out, in);
  const Im2colShape shape = im2col_shape<Code>(in, filter, stride);
  if (!im2col_fits(out, in, filter, shape)) return GraphStatus::ShapeMismatch;
  const BlockGrid to(out);
  for (uint32_t b = 0; b < in.dim(kBatch); ++b) kKernel(to.batch(b), &in.at(b, 0, 0, 0), shape);
  return GraphStatus::Ok;
}

// Float inputs are rounded to float16, an image at a time, into the plan's area, and then moved as float16 ones are.
struct CastImage {
  WorkArea<uint16_t> image;
};

CastImage plan_im2col_cast(Tensor&, const Tensor& in, const Tensor&, const Tensor&) {
  return {WorkArea<uint16_t>(size_t{in.dim(kHeight)} * in.dim(kWidth) * in.dim(kDepth))};
}

GraphStatus inconv_im2col_cast(const CastImage& plan, CroutonTensor<uint16_t>& out, const FlatTensor<float>& in,
                               const TensorShape<4>& filter, const Tensor& stride) {
  const Im2colShape shape = im2col_shape<uint16_t>(in, filter, stride);
  if (!im2col_fits(out, in, filter, shape)) return GraphStatus::ShapeMismatch;
  const BlockGrid to(out);
  const std::span<uint16_t> image = plan.image.part(OsS{});
  for (uint32_t b = 0; b < in.dim(kBatch); ++b) {
    const float* const values = &in.at(b, 0, 0, 0);
    for (size_t i = 0; i < image.size(); ++i) image[i] = Float16(values[i]).bits();
    im2col_u16(to.batch(b), image.data(), shape);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<conv_stride2_s2d>,
     {"ConvLayer_SpaceToDepth_stride2.tcm@C{B,H,e,g}*2.s4", "ConvLayer_SpaceToDepth_stride2@C{e,g}*2.s4"},
     op_flags::kVector},
    {op<conv_stride2_s2d_wtile>, {"ConvLayer_SpaceToDepth_stride2.tcm@C{B,H,e,g}*2.s4.t"}, op_flags::kVector},
    {op<conv3x3s4_s2d>,
     {"ConvLayer.opt.conv3x3s4_s2d@c{B,H,e,g}*2", "ConvLayer.opt.conv3x3s4_s2d.tcm@C{B,H,e,g}*2"},
     op_flags::kVector},
    {op<conv3x3s4_rearrange_weights>, {"ConvLayer.opt.conv3x3s4_weights@f{B,e,g}*2"}},
    {op<im2col_weights>, {"ConvLayer.opt.weights_for_im2col@f{B,H,e,g}*2"}},
    {op<inconv_im2col<uint8_t, im2col_u8>>,
     {"ConvLayer.opt.{inconv_im2col,inconv_im2col.tcm,inconv_im2col.tcmout}@{c,C}B.{f,F}B.s4.t"},
     op_flags::kVector},
    {op<inconv_im2col<uint16_t, im2col_u16>>,
     {"ConvLayer.opt.{inconv_im2col,inconv_im2col.tcm,inconv_im2col.tcmout}@{c,C}{H,e,g}.{f,F}$3.s4.t"},
     op_flags::kVector},
    {compiled_op<inconv_im2col_cast, plan_im2col_cast>,
     {"ConvLayer.opt.{inconv_im2col_cast,inconv_im2col_cast.tcm}@{c,C}e.{f,F}f.s4.t"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
