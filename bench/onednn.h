// oneDNN as the yardstick: its primitives, ready to run on operands in the formats that it likes best.
#pragma once

#include <dnnl.hpp>
#include <unordered_map>
#include <vector>

#include "bench/row.h"

namespace vrek::bench {

const dnnl::engine& dnnl_engine();

// An operand filled with arbitrary small numbers.
dnnl::memory dnnl_operand(const dnnl::memory::desc& description);

// Activations of batch 1, channels innermost.
dnnl::memory::desc dnnl_activations(int height, int width, int depth,
                                    dnnl::memory::data_type type = dnnl::memory::data_type::u8);

struct DnnlStep {
  dnnl::primitive primitive;
  std::unordered_map<int, dnnl::memory> operands;
};

// A convolution of 8-bit activations and weights with a bias and an output scale, at stride 1.
struct DnnlConvolution {
  int filter = 1;
  int padding = 0;
  int groups = 1;
  dnnl::post_ops post_ops = {};
  // Rows, columns, inputs and outputs, channels of a group innermost; arbitrary if empty.
  std::vector<int8_t> weights = {};

  DnnlStep step(const dnnl::memory& source, const dnnl::memory& destination) const;
};

// Max pooling over windows of `size` at a stride of `size`.
DnnlStep dnnl_max_pool(int size, const dnnl::memory& source, const dnnl::memory& destination);

// Each code is the value times `scale`, rounded and saturated.
DnnlStep dnnl_quantize(float scale, const dnnl::memory& source, const dnnl::memory& destination);

// Along the channels.
DnnlStep dnnl_softmax(const dnnl::memory& values);

// An elementwise function, such as eltwise_tanh, from one operand into another.
DnnlStep dnnl_eltwise(dnnl::algorithm function, const dnnl::memory& source, const dnnl::memory& destination);

Contender time_dnnl(std::vector<DnnlStep> steps);

}  // namespace vrek::bench
