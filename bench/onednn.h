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

  DnnlStep step(const dnnl::memory& source, const dnnl::memory& destination) const;
};

Contender time_dnnl(std::vector<DnnlStep> steps);

}  // namespace vrek::bench
