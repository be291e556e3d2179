// Rewrites a depthwise filter, rows x columns x channels x multiplier, as that of an ordinary convolution which takes
// its input channels 32 at a time: rows x columns x min(channels, 32) x channels. Output channel o has its weight at
// input o mod 32, and zeros elsewhere. Only multiplier 0 is read. Weights are moved, so between filters of one encoding
// their bits come through.
#include "kernels/matrix/weight_expansion.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

Index4 expanded_sizes(const Tensor& in) {
  const uint32_t channels = in.dim(2);
  return {in.dim(0), in.dim(1), std::min(channels, kCroutonDepth), channels};
}

bool sizes_fit(const Tensor& out, const Tensor& in) {
  return in.rank() <= Index4::kAxes && out.rank() <= Index4::kAxes && in.dim(3) != 0 &&
         has_dims(out, expanded_sizes(in));
}

// The generic form gives its output those sizes, within the storage that the graph gave it.
GraphStatus dwconv_weights_to_convweights(Tensor& out, const Tensor& in) {
  if (in.rank() > Index4::kAxes || in.dim(3) == 0 || !take_sizes(out, expanded_sizes(in))) {
    return GraphStatus::ShapeMismatch;
  }
  const ElementCopy copy(out, in);
  for_each_index(sizes_of(out), [&](Coord row, Coord column, Coord input, Coord channel) {
    if (channel % kCroutonDepth == input) {
      copy.at(out.element_addr(row, column, input, channel), in.element_addr(row, column, channel, 0));
    } else {
      out.set_float(row, column, input, channel, 0.0f);
    }
  });
  return GraphStatus::Ok;
}

// These copy codes, and their zero is the input's.
template <typename Code>
GraphStatus dwconv_weights_to_convweights_flat(FlatTensor<Code>& out, const FlatTensor<Code>& in) {
  if (!sizes_fit(out, in)) return GraphStatus::ShapeMismatch;
  const auto zero = static_cast<Code>(in.interface_offset());
  if constexpr (sizeof(Code) == 2) {
    if (in.dim(3) == 1) {
      weights_dw2full_16(out.data(), in.data(), out.dim(0), out.dim(1), out.dim(2), out.dim(3), zero);
      return GraphStatus::Ok;
    }
  }
  std::ranges::fill(out.elements(), zero);
  for_each_index(sizes_of(in).with(3, 1), [&](Coord row, Coord column, Coord channel, Coord) {
    out.at(row, column, channel % kCroutonDepth, channel) = in.at(row, column, channel, 0);
  });
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<dwconv_weights_to_convweights>, {"DepthwiseConvLayer.opt.conv_weights@t*2"}},
    {op<dwconv_weights_to_convweights_flat<uint8_t>>,
     {"DepthwiseConvLayer.opt.conv_weights@{f,F}B*2", "DepthwiseConvLayer.opt.conv_weights.tcm@FB*2"},
     op_flags::kVector},
    {op<dwconv_weights_to_convweights_flat<uint16_t>>,
     {"DepthwiseConvLayer.opt.conv_weights@{f,F}{H,e}*2", "DepthwiseConvLayer.opt.conv_weights.tcm@F{H,e}*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
