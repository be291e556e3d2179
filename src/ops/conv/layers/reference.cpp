// The reference convolutions: any types, no padding, and every sum in float32 with fused multiply-adds, in the order of
// filter row, filter column and input channel. Taps that fall outside the input are left out.

#include <cmath>
#include <vector>

#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

using Activation = float(float);

float nop(float x) { return x; }
float relu(float x) { return x > 0 ? x : 0.0f; }
float relu6(float x) { return std::min(relu(x), 6.0f); }

std::vector<float> real_values(const Tensor& tensor, size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = scalar<float>(tensor, i);
  return values;
}

class ReferenceConvolution {
 public:
  ReferenceConvolution(const Tensor& in, const Tensor& filter)
      : in_(in),
        filter_(filter),
        inputs_(real_values(in, in.element_count())),
        weights_(real_values(filter, filter.element_count())) {}

  // Adds the window whose first tap is input (y, x).
  void add_window(std::span<float> sums, size_t batch, size_t y, size_t x) const {
    const size_t depth = in_.dim(kDepth);
    for (size_t row = 0; row < filter_.dim(kFilterRows) && y + row < in_.dim(kHeight); ++row) {
      for (size_t column = 0; column < filter_.dim(kFilterColumns) && x + column < in_.dim(kWidth); ++column) {
        const size_t pixel = (batch * in_.dim(kHeight) + y + row) * in_.dim(kWidth) + x + column;
        const size_t tap = row * filter_.dim(kFilterColumns) + column;
        for (size_t i = 0; i < depth; ++i) {
          const float input = inputs_[pixel * depth + i];
          const float* const weights = &weights_[(tap * filter_.dim(kInputs) + i) * filter_.dim(kOutputs)];
          for (size_t c = 0; c < sums.size(); ++c) sums[c] = std::fma(input, weights[c], sums[c]);
        }
      }
    }
  }

 private:
  const Tensor& in_;
  const Tensor& filter_;
  std::vector<float> inputs_, weights_;
};

// The channel's scale multiplies the bias too. One that is not positive counts as 1.
GraphStatus convolve(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& stride, const Tensor* bias,
                     const Tensor& channel_scales, Activation* activation) {
  if (out.element_count() == 0) return GraphStatus::Ok;
  const size_t depth = out.dim(kDepth);
  if (out.rank() != 4 || in.rank() != 4 || filter.rank() != 4 || !out.layout().has_storage())
    return GraphStatus::RankMismatch;
  if (in.dim(kBatch) < out.dim(kBatch) || filter.dim(kInputs) < in.dim(kDepth) || filter.dim(kOutputs) < depth) {
    return GraphStatus::ShapeMismatch;
  }
  const std::vector<float> scales = real_values(channel_scales, depth);
  const std::vector<float> biases = bias ? real_values(*bias, depth) : std::vector<float>(depth);
  const ReferenceConvolution convolution(in, filter);

  std::vector<float> sums;
  for_each_index(sizes_of(out).with(kDepth, 1), [&](Coord b, Coord y, Coord x, Coord) {
    sums = biases;
    convolution.add_window(sums, b, size_t{stride.dim(kHeight)} * y, size_t{stride.dim(kWidth)} * x);
    for (size_t c = 0; c < depth; ++c)
      out.set_float(b, y, x, c, activation((scales[c] <= 0 ? 1 : scales[c]) * sums[c]));
  });
  return GraphStatus::Ok;
}

GraphStatus conv_impl(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& stride, const Tensor& scales) {
  KIVRA_WARNING(
      "conv", 71,
      "Conv2d_valid using reference code! in(h x w x d)=%ux%ux%u filt(h x w)=%ux%u stride(h x w)=%ux%u, (%s)\n",
      in.dim(1), in.dim(2), in.dim(3), filter.dim(0), filter.dim(1), stride.dim(1), stride.dim(2), __PRETTY_FUNCTION__);
  return convolve(out, in, filter, stride, nullptr, scales, nop);
}

template <Activation* activation>
GraphStatus conv_layer_impl(Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& stride,
                            const Tensor& bias, const Tensor& scales, const Tensor&, const Tensor&) {
  KIVRA_WARNING(
      "conv", 169,
      "ConvLayer using reference code! in(h x w x d)=%ux%ux%u filt(h x w)=%ux%u stride(h x w)=%ux%u adj=0,0, (%s)\n",
      in.dim(1), in.dim(2), in.dim(3), filter.dim(0), filter.dim(1), stride.dim(1), stride.dim(2), __PRETTY_FUNCTION__);
  return convolve(out, in, filter, stride, &bias, scales, activation);
}

constexpr OpVariant kVariants[] = {
    {op<conv_impl>, {"Conv2d_valid@{t,ff,Ff}*3.t*2", "Conv2d_valid@c{B,H}*2.fB.t*2", "Conv2d_valid@C{B,H}*2.FB.t*2"}},
    {op<conv_layer_impl<nop>>,
     {"ConvLayer@{t,ff,ce,fB,fH}*3.t*5", "ConvLayer@{fH,cB}*2.fB.t*5", "ConvLayer@ce*2.fe.t*5"}},
    {op<conv_layer_impl<relu>>, {"ConvLayer_valid_relu@{t,ff}*3.t*5"}},
    {op<conv_layer_impl<relu6>>, {"ConvLayer_valid_relu6@{t,ff}*3.t*5"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
