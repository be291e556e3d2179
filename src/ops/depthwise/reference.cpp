// Depthwise convolution on real values, for tensors of any type. The filter is rows x columns x channels x multiplier,
// and output channel d * multiplier + m is input channel d under filter (d, m).
#include <algorithm>
#include <cmath>
#include <utility>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

// Sets only where the window starts; the number of output rows and columns comes from the output
// tensor in both cases.
enum class Padding { kValid, kSame };

float nop(float value) { return value; }
// A NaN fails the comparison and becomes 0, which holds for relu6 as well.
float relu(float value) { return value > 0 ? value : 0.0f; }
float relu6(float value) { return std::min(relu(value), 6.0f); }

// Holds references only, so the operands must outlive the call to convolve that reads them.
struct Layer {
  const Tensor& filter;
  const Tensor& stride;
  const Tensor& bias;
  const Tensor& channel_scale;
  Padding padding = Padding::kValid;
  float (*activation)(float) = nop;
};

bool operands_fit(const Tensor& out, const Tensor& in, const Layer& layer) {
  const size_t channels = size_t{in.dim(kDepth)} * layer.filter.dim(3);
  const auto is_image = [](const Tensor& tensor) { return tensor.rank() <= Index4::kAxes; };
  // A scalar table serves every output channel; any other needs an entry at each depth index up to
  // in-depth times multiplier.
  const auto has_channels = [&](const Tensor& table) {
    return table.type().is_scalar() || (is_image(table) && table.element_count() > 0 && table.dim(kDepth) >= channels);
  };
  // The output's sizes drive the loop, so its batches must exist in the input. Its depth may
  // exceed the channels computed, and convolve leaves the surplus unwritten.
  return is_image(out) && is_image(in) && is_image(layer.filter) && hold_values({&out, &in, &layer.filter}) &&
         out.dim(kBatch) <= in.dim(kBatch) && out.dim(kDepth) >= channels && layer.filter.dim(2) >= in.dim(kDepth) &&
         has_channels(layer.bias) && has_channels(layer.channel_scale);
}

GraphStatus convolve(Tensor& out, const Tensor& in, const Layer& layer) {
  if (!operands_fit(out, in, layer)) return GraphStatus::ShapeMismatch;
  const Coord rows = layer.filter.dim(0);
  const Coord columns = layer.filter.dim(1);
  const Coord multiplier = layer.filter.dim(3);
  // An even filter puts the smaller half before the pixel: 4 rows give top = 1, leaving 2 after
  // it.
  const Coord top = layer.padding == Padding::kSame ? (rows - 1) / 2 : 0;
  const Coord left = layer.padding == Padding::kSame ? (columns - 1) / 2 : 0;

  // Only the taps that fall on the input are visited: the others add nothing, and a filter may be far larger.
  const auto taps_inside = [](Coord start, Coord taps, Coord size) {
    // Gives the half-open range of taps inside. With 3 taps on a size of 5, start -1 gives [1, 3)
    // and start 4 gives [0, 1); a window wholly outside gives an empty range.
    return std::pair(std::clamp<Coord>(-start, 0, taps), std::clamp<Coord>(size - start, 0, taps));
  };
  const Index4 sizes = sizes_of(out).with(kDepth, in.dim(kDepth) * multiplier);
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord channel) {
    // With multiplier 2, output channel 5 reads input channel 2 under its filter 1.
    const Coord d = channel / multiplier;
    // The stride is carried by the dimensions of its tensor, not by its values. y and x go
    // negative under same padding, which taps_inside relies on to skip leading taps.
    const Coord y = h * layer.stride.dim(kHeight) - top;
    const Coord x = w * layer.stride.dim(kWidth) - left;
    const auto [first_row, end_row] = taps_inside(y, rows, in.dim(kHeight));
    const auto [first_column, end_column] = taps_inside(x, columns, in.dim(kWidth));
    // Starting from the bias means that the channel scale below multiplies it too, and that a
    // window without taps inside still yields the scaled, activated bias.
    float sum = layer.bias.get_float(0, 0, 0, channel);
    for (Coord i = first_row; i < end_row; ++i) {
      for (Coord j = first_column; j < end_column; ++j) {
        sum = std::fma(in.get_float(b, y + i, x + j, d), layer.filter.get_float(i, j, d, channel % multiplier), sum);
      }
    }
    out.set_float(b, h, w, channel, layer.activation(layer.channel_scale.get_float(0, 0, 0, channel) * sum));
  });
  return GraphStatus::Ok;
}

GraphStatus dwconv_impl(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& stride,
                        const Tensor& channel_scale) {
  // The temporary zero bias lives until convolve returns, and padding and activation keep their
  // defaults.
  return convolve(out, in, {filter, stride, Tensor(0.0f), channel_scale});
}

template <Padding kPadding, float (*kActivation)(float)>
GraphStatus dwconv_layer_impl(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& stride,
                              const Tensor& bias, const Tensor& channel_scale) {
  return convolve(out, in, {filter, stride, bias, channel_scale, kPadding, kActivation});
}

// The part after @ lists operands with the output first: "*3.t*2" covers the five of dwconv_impl,
// and "*3.t*3" adds the bias.
constexpr OpVariant kVariants[] = {
    {op<dwconv_impl>, {"DepthwiseConv2d_valid@{t,ff}*3.t*2", "DepthwiseConv2d_valid@{cB,cH}*2.fB.t*2"}},
    {op<dwconv_layer_impl<Padding::kSame, nop>>, {"DepthwiseConvLayer_same@{t,ff,fB}*3.t*3"}},
    {op<dwconv_layer_impl<Padding::kValid, nop>>,
     {"DepthwiseConvLayer_valid@{t,ff,fB}*3.t*3", "DepthwiseConvLayer_valid@{cB,cH}*2.fB.t*3"}},
    {op<dwconv_layer_impl<Padding::kValid, relu>>, {"DepthwiseConvLayer_valid_relu@{t,ff}*3.t*3"}},
    {op<dwconv_layer_impl<Padding::kValid, relu6>>, {"DepthwiseConvLayer_valid_relu6@{t,ff}*3.t*3"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
