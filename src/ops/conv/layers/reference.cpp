// The reference convolutions: any types, no padding, and every sum in float32 with fused multiply-adds, in the order of
// filter row, filter column and input channel. Taps that fall outside the input are left out. Beside the plain one,
// a dilated form, and a stride-2 form that reads the input packed by the space-to-depth op below. The packing moves
// elements and computes nothing, so between tensors of one encoding their bits come through.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "kernels/arithmetic.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

using Activation = float(float);

float nop(float x) { return x; }
float relu(float x) { return x > 0 ? x : 0.0f; }
float relu6(float x) { return std::min(relu(x), 6.0f); }

// Fills `values` with the tensor's first values as reals.
std::span<const float> real_values(const Tensor& tensor, std::span<float> values) {
  for (size_t i = 0; i < values.size(); ++i) values[i] = scalar<float>(tensor, i);
  return values;
}

// Room for the input and the filter as reals, and for the biases, scales and sums of the output channels.
struct ReferenceRoom {
  WorkArea<float> inputs, weights, channels;
};

ReferenceRoom plan_reference(Tensor& out, const Tensor& in, const Tensor& filter) {
  // An output without elements is left as it is, whatever its depth claims.
  const size_t depth = out.rank() == 4 && stored_values(out) != 0 ? out.dim(kDepth) : 0;
  return {WorkArea<float>(stored_values(in)), WorkArea<float>(stored_values(filter)), WorkArea<float>(3 * depth)};
}

class ReferenceConvolution {
 public:
  ReferenceConvolution(const Tensor& in, const Tensor& filter, const ReferenceRoom& room)
      : in_(in),
        filter_(filter),
        inputs_(real_values(in, room.inputs.part(OsS{}))),
        weights_(real_values(filter, room.weights.part(OsS{}))) {}

  // Whether the input and the filter held every value that their sizes claim.
  bool holds_values() const {
    return inputs_.size() == in_.element_count() && weights_.size() == filter_.element_count();
  }

  // Adds the products of filter tap `tap` with the first `depth` input channels of pixel (batch, y, x), input
  // channel i being read at channel `at(i)` of the pixel.
  template <typename ChannelOf>
  void add_tap(std::span<float> sums, size_t batch, size_t y, size_t x, size_t tap, size_t depth, ChannelOf at) const {
    const size_t pixel = (batch * in_.dim(kHeight) + y) * in_.dim(kWidth) + x;
    for (size_t i = 0; i < depth; ++i) {
      const float input = inputs_[pixel * in_.dim(kDepth) + at(i)];
      const float* const weights = &weights_[(tap * filter_.dim(kInputs) + i) * filter_.dim(kOutputs)];
      for (size_t c = 0; c < sums.size(); ++c) sums[c] = std::fma(input, weights[c], sums[c]);
    }
  }

  // Adds the window whose first tap is input (y, x), its taps `dilation` apart. Only the taps that land inside the
  // input add anything, so only they are visited: a filter far wider than its input is not walked tap by tap.
  void add_window(std::span<float> sums, size_t batch, size_t y, size_t x, size_t dilation_h = 1,
                  size_t dilation_w = 1) const {
    const size_t rows = taps_inside(in_.dim(kHeight), y, dilation_h, filter_.dim(kFilterRows));
    const size_t columns = taps_inside(in_.dim(kWidth), x, dilation_w, filter_.dim(kFilterColumns));
    for (size_t row = 0; row < rows; ++row) {
      for (size_t column = 0; column < columns; ++column) {
        add_tap(sums, batch, y + row * dilation_h, x + column * dilation_w, row * filter_.dim(kFilterColumns) + column,
                in_.dim(kDepth), [](size_t i) { return i; });
      }
    }
  }

 private:
  // How many of `taps` taps, `dilation` apart from `first`, land inside an axis of `size`: they land in a row from the
  // first.
  static size_t taps_inside(size_t size, size_t first, size_t dilation, size_t taps) {
    if (first >= size) return 0;
    return dilation == 0 ? taps : std::min(taps, (size - 1 - first) / dilation + 1);
  }

  const Tensor& in_;
  const Tensor& filter_;
  std::span<const float> inputs_, weights_;
};

// The channel's scale multiplies the bias too. One that is not positive counts as 1. `add_taps(sums, b, y, x)` adds
// the products of output pixel (b, y, x).
template <typename AddTaps>
void convolve_with(const ReferenceRoom& room, Tensor& out, const Tensor* bias, const Tensor& channel_scales,
                   Activation* activation, AddTaps add_taps) {
  const size_t depth = out.dim(kDepth);
  const std::span<float> channels = room.channels.part(OsS{});
  const std::span<const float> scales = real_values(channel_scales, channels.first(depth));
  const std::span<float> biases = channels.subspan(depth, depth), sums = channels.subspan(2 * depth, depth);
  if (bias) {
    real_values(*bias, biases);
  } else {
    std::ranges::fill(biases, 0.0f);
  }
  for_each_index(sizes_of(out).with(kDepth, 1), [&](Coord b, Coord y, Coord x, Coord) {
    std::ranges::copy(biases, sums.begin());
    add_taps(sums, b, y, x);
    for (size_t c = 0; c < depth; ++c)
      out.set_float(b, y, x, c, activation((scales[c] <= 0 ? 1 : scales[c]) * sums[c]));
  });
}

GraphStatus convolve(const ReferenceRoom& room, Tensor& out, const Tensor& in, const Tensor& filter,
                     const Tensor& stride, const Tensor* bias, const Tensor& channel_scales, Activation* activation) {
  if (out.element_count() == 0) return GraphStatus::Ok;
  const size_t depth = out.dim(kDepth);
  if (out.rank() != 4 || in.rank() != 4 || filter.rank() != 4 || !out.layout().has_storage())
    return GraphStatus::RankMismatch;
  if (in.dim(kBatch) < out.dim(kBatch) || filter.dim(kInputs) < in.dim(kDepth) || filter.dim(kOutputs) < depth) {
    return GraphStatus::ShapeMismatch;
  }
  const ReferenceConvolution convolution(in, filter, room);
  if (!convolution.holds_values()) return GraphStatus::ShapeMismatch;
  convolve_with(room, out, bias, channel_scales, activation, [&](std::span<float> sums, Coord b, Coord y, Coord x) {
    convolution.add_window(sums, b, size_t{stride.dim(kHeight)} * y, size_t{stride.dim(kWidth)} * x);
  });
  return GraphStatus::Ok;
}

// Whether bias and channel scale have a value for every output channel.
bool has_channel_values(const Tensor& out, const Tensor& bias, const Tensor& scales) {
  return bias.element_count() >= out.dim(kDepth) && scales.element_count() >= out.dim(kDepth);
}

GraphStatus conv_impl(const ReferenceRoom& room, Tensor& out, const Tensor& in, const Tensor& filter,
                      const Tensor& stride, const Tensor& scales) {
  KIVRA_WARNING(
      "conv", 71,
      "Conv2d_valid using reference code! in(h x w x d)=%ux%ux%u filt(h x w)=%ux%u stride(h x w)=%ux%u, (%s)\n",
      in.dim(1), in.dim(2), in.dim(3), filter.dim(0), filter.dim(1), stride.dim(1), stride.dim(2), __PRETTY_FUNCTION__);
  return convolve(room, out, in, filter, stride, nullptr, scales, nop);
}

template <Activation* activation>
GraphStatus conv_layer_impl(const ReferenceRoom& room, Tensor& out, const Tensor& in, const Tensor& filter,
                            const Tensor& stride, const Tensor& bias, const Tensor& scales, const Tensor&,
                            const Tensor&) {
  KIVRA_WARNING(
      "conv", 169,
      "ConvLayer using reference code! in(h x w x d)=%ux%ux%u filt(h x w)=%ux%u stride(h x w)=%ux%u adj=0,0, (%s)\n",
      in.dim(1), in.dim(2), in.dim(3), filter.dim(0), filter.dim(1), stride.dim(1), stride.dim(2), __PRETTY_FUNCTION__);
  return convolve(room, out, in, filter, stride, &bias, scales, activation);
}

// A dilation element cut to an integer; a negative one has no meaning.
std::optional<size_t> dilation_of(const Tensor& dilation, size_t index) {
  const int32_t value = truncate_to<int32_t>(scalar<float>(dilation, index));
  return value < 0 ? std::nullopt : std::optional<size_t>(value);
}

// Every tap lies inside the input: an output that would reach past it is refused rather than read past the input.
template <Activation* activation>
GraphStatus conv_layer_dil_impl(const ReferenceRoom& room, Tensor& out, const Tensor& in, const Tensor& filter,
                                const Tensor& stride, const Tensor& bias, const Tensor& scales,
                                const Tensor& dilation) {
  const std::optional<size_t> dilation_h = dilation_of(dilation, 0), dilation_w = dilation_of(dilation, 1);
  KIVRA_WARNING("conv", 389,
                "ConvLayer_dil using reference code! in(h x w x d)=%ux%ux%u filt(h x w)=%ux%u stride(h x w)=%ux%u, "
                "(%s)\n",
                in.dim(1), in.dim(2), in.dim(3), filter.dim(0), filter.dim(1), stride.dim(1), stride.dim(2),
                __PRETTY_FUNCTION__);
  if (out.dim(kBatch) == 0 || out.element_count() == 0) return GraphStatus::Ok;
  if (!dilation_h || !dilation_w) return GraphStatus::BadParameter;
  const auto reach = [&](size_t axis, size_t filter_axis, size_t step) {
    return size_t{out.dim(axis) - 1} * stride.dim(axis) + size_t{filter.dim(filter_axis) - 1} * step;
  };
  if (out.rank() != 4 || in.rank() != 4 || filter.rank() != 4) return GraphStatus::RankMismatch;
  const bool fits = filter.dim(kFilterRows) == 0 || filter.dim(kFilterColumns) == 0 ||
                    (reach(kHeight, kFilterRows, *dilation_h) < in.dim(kHeight) &&
                     reach(kWidth, kFilterColumns, *dilation_w) < in.dim(kWidth));
  if (!fits || in.dim(kBatch) < out.dim(kBatch) || filter.dim(kInputs) < in.dim(kDepth) ||
      filter.dim(kOutputs) < out.dim(kDepth) || !has_channel_values(out, bias, scales)) {
    return GraphStatus::Failed;
  }
  const ReferenceConvolution convolution(in, filter, room);
  if (!convolution.holds_values()) return GraphStatus::ShapeMismatch;
  convolve_with(room, out, &bias, scales, activation, [&](std::span<float> sums, Coord b, Coord y, Coord x) {
    convolution.add_window(sums, b, size_t{stride.dim(kHeight)} * y, size_t{stride.dim(kWidth)} * x, *dilation_h,
                           *dilation_w);
  });
  return GraphStatus::Ok;
}

// The stride-2 packed layout. Each packed pixel holds a 2 x 2 neighbourhood of the image in its channels: every 32
// channels take 128, in four slots of 32. The first row and column go to slot 0 and the second column to slot 32.
// The second row goes to slot 64 when the filter is wider than one column and to slot 32 when it is not, and the
// second column moves one packed column to the right when the filter's width is odd and above 1, so that a stride-2
// window becomes a stride-1 window of the packed pixels.
struct PackedLayout {
  size_t row_slot;      // of the second row
  size_t column_shift;  // of the second column

  explicit PackedLayout(size_t filter_width)
      : row_slot(filter_width > 1 ? 64 : 32), column_shift(filter_width > 1 && filter_width % 2 == 1 ? 1 : 0) {}

  static size_t channel(size_t c) { return 128 * (c / 32) + c % 32; }
  // The packed column and slot of image column x.
  size_t column(size_t x) const { return x % 2 == 0 ? x / 2 : x / 2 + column_shift; }
  static size_t column_slot(size_t x) { return x % 2 == 0 ? 0 : 32; }
  size_t slot(size_t y, size_t x) const { return (y % 2 == 0 ? 0 : row_slot) + column_slot(x); }
  // Packed channels that `depth` image channels need.
  static size_t depth_for(size_t depth) { return 128 * ((depth + 31) / 32); }
};

bool is_stride_2(const Tensor& stride) { return stride.dim(kHeight) == 2 && stride.dim(kWidth) == 2; }

// Output (y, x) reads image pixel (2y + row, 2x + column) for filter tap (row, column), where the packing put it.
template <Activation* activation>
GraphStatus conv_layer_impl_s2(const ReferenceRoom& room, Tensor& out, const Tensor& in, const Tensor& filter,
                               const Tensor& stride, const Tensor& bias, const Tensor& scales) {
  if (!is_stride_2(stride)) return KIVRA_FAIL(GraphStatus::Failed, "conv", 239, "Oops: s2 conv is not stride 2?\n");
  KIVRA_WARNING("conv", 254,
                "ConvLayer_STRIDE2 using reference code! in(h x w x d)=%ux%ux%u filt(h x w)=%ux%u stride(h x w)=%ux%u, "
                "(%s)\n",
                in.dim(1), in.dim(2), in.dim(3), filter.dim(0), filter.dim(1), 2u, 2u, __PRETTY_FUNCTION__);
  if (out.dim(kBatch) == 0 || out.element_count() == 0) return GraphStatus::Ok;
  if (out.rank() != 4 || in.rank() != 4 || filter.rank() != 4) return GraphStatus::RankMismatch;
  const size_t rows = filter.dim(kFilterRows), columns = filter.dim(kFilterColumns), depth = filter.dim(kInputs);
  if (in.dim(kDepth) < PackedLayout::depth_for(depth) || in.dim(kBatch) < out.dim(kBatch) ||
      filter.dim(kOutputs) < out.dim(kDepth) || !has_channel_values(out, bias, scales)) {
    return GraphStatus::Failed;
  }
  const PackedLayout layout(columns);
  const ReferenceConvolution convolution(in, filter, room);
  if (!convolution.holds_values()) return GraphStatus::ShapeMismatch;
  convolve_with(room, out, &bias, scales, activation, [&](std::span<float> sums, Coord b, Coord y, Coord x) {
    for (size_t row = 0; row < rows; ++row) {
      const size_t packed_y = y + row / 2;
      if (packed_y >= in.dim(kHeight)) continue;
      for (size_t column = 0; column < columns; ++column) {
        const size_t packed_x = x + layout.column(column);
        if (packed_x >= in.dim(kWidth)) continue;
        const size_t slot = layout.slot(row, column);
        convolution.add_tap(sums, b, packed_y, packed_x, row * columns + column, depth,
                            [slot](size_t c) { return PackedLayout::channel(c) + slot; });
      }
    }
  });
  return GraphStatus::Ok;
}

// Packs an image for a stride-2 convolution whose filter has the shape's dims 0 and 1. Values are converted from the
// input's element kind to the output's; the slots that the filter cannot reach keep what they held.
GraphStatus conv_depthtospace(Tensor& out, const Tensor& in, const Tensor& kernel_shape) {
  KIVRA_DEBUG("conv", 323, "REFERENCE depth_to_space for conv %s\n", __PRETTY_FUNCTION__);
  KIVRA_DEBUG("conv", 324, "In dims=%ux%ux%ux%u out dims=%ux%ux%ux%u\n", in.dim(0), in.dim(1), in.dim(2), in.dim(3),
              out.dim(0), out.dim(1), out.dim(2), out.dim(3));
  const size_t kh = kernel_shape.dim(0), kw = kernel_shape.dim(1);
  const size_t batches = in.dim(kBatch), height = in.dim(kHeight), width = in.dim(kWidth), depth = in.dim(kDepth);
  if (batches == 0 || height == 0 || width == 0 || depth == 0) return GraphStatus::Ok;
  const PackedLayout layout(kw);
  const ElementCopy copy(out, in);
  // The last packed column written is that of the last column, or of the last second column when it moves right.
  size_t columns = layout.column(width % 2 == 0 ? width - 2 : width - 1) + 1;
  if (kw > 1 && width > 1) columns = std::max(columns, layout.column(width % 2 == 0 ? width - 1 : width - 2) + 1);
  if (out.rank() != 4 || in.rank() != 4) return GraphStatus::RankMismatch;
  if (out.dim(kBatch) < batches || out.dim(kHeight) < (height + 1) / 2 || out.dim(kWidth) < columns ||
      out.dim(kDepth) < PackedLayout::depth_for(depth)) {
    return GraphStatus::ShapeMismatch;
  }
  for (size_t b = 0; b < batches; ++b) {
    for (size_t y = 0; y < height; y += 2) {
      for (size_t x = 0; x < width; x += 2) {
        for (size_t c = 0; c < depth; ++c) {
          const auto move = [&](size_t dy, size_t dx) {
            const size_t iy = y + dy, ix = x + dx;
            copy.at(out.element_addr(b, y / 2, layout.column(ix), PackedLayout::channel(c) + layout.slot(iy, ix)),
                    in.element_addr(b, iy, ix, c));
          };
          move(0, 0);
          if (kw > 1 && x + 1 < width) move(0, 1);
          if (kh > 1 && y + 1 < height) move(1, 0);
          if (kh > 1 && kw > 1 && y + 1 < height && x + 1 < width) move(1, 1);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// Runs the packing only for a tile selector of zero.
GraphStatus conv_depthtospace_wtile(Tensor& out, const Tensor& in, const Tensor& kernel_shape, const Tensor& tile) {
  if (scalar<float>(tile) == 0.0f) return conv_depthtospace(out, in, kernel_shape);
  KIVRA_DEBUG("conv", 364, "ERROR: matched sliced Depth2Space tile with reference function\n");
  return GraphStatus::Unsupported;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<conv_impl, plan_reference>,
     {"Conv2d_valid@{t,ff,Ff}*3.t*2", "Conv2d_valid@c{B,H}*2.fB.t*2", "Conv2d_valid@C{B,H}*2.FB.t*2"}},
    {compiled_op<conv_layer_impl<nop>, plan_reference>,
     {"ConvLayer@{t,ff,ce,fB,fH}*3.t*5", "ConvLayer@{fH,cB}*2.fB.t*5", "ConvLayer@ce*2.fe.t*5"}},
    {compiled_op<conv_layer_impl<relu>, plan_reference>, {"ConvLayer_valid_relu@{t,ff}*3.t*5"}},
    {compiled_op<conv_layer_impl<relu6>, plan_reference>, {"ConvLayer_valid_relu6@{t,ff}*3.t*5"}},
    {compiled_op<conv_layer_dil_impl<nop>, plan_reference>,
     {"ConvLayer_valid.dilated@t*7", "ConvLayer_valid.dilated@{ff,fB,cB,fe,ce}*3.t*4",
      "ConvLayer_valid.dilated@{fH,cB}*2.fB.t*4"},
     0x92},
    {compiled_op<conv_layer_impl_s2<nop>, plan_reference>,
     {"ConvLayer_stride2@t*6", "ConvLayer_stride2@{ff,fB}*3.t*3", "ConvLayer_stride2@{fH,cB}*2.fB.t*3"},
     0x82},
    {op<conv_depthtospace>, {"ConvLayer_SpaceToDepth_stride2@{t,ff,fe,fB,fH,cB,cH,ce}*2.s4"}, 0x52},
    {op<conv_depthtospace_wtile>, {"ConvLayer_SpaceToDepth_stride2@{t,ff,fe,fB,fH,cB,cH,ce}*2.s4.t"}, 0x62},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
