// Checks a timed convolution against the plain sum, along a diagonal through rows, columns and channels.
#pragma once

#include <algorithm>
#include <cmath>

#include "bench/row.h"
#include "testing/layers/conv.h"

namespace vrek::bench {

inline void check_conv(const testing::HostTensor& in, const testing::ConvLayer& layer, const testing::HostTensor& out) {
  const testing::Dims& filter = layer.weights.dims();
  for (int i = 0; i < static_cast<int>(out.dims()[1]); ++i) {
    double sum = layer.biases[i];
    testing::for_each_index({filter[0], filter[1], filter[2]}, [&](const testing::Index& tap) {
      sum += in.value({0, i + tap[0], i + tap[1], tap[2]}) * layer.weights.value({tap[0], tap[1], tap[2], i});
    });
    if (layer.options.activation == testing::Activation::kRelu) sum = std::max(sum, 0.0);
    require(std::abs(out.value({0, i, i, i}) - sum) <= layer.output.quant.step, "sums within one code");
  }
}

}  // namespace vrek::bench
