// A float16 convolution with random operands, and its sums by the plain formula in double precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "testing/harness/inspector.h"
#include "testing/layers/conv_fp16.h"

namespace vrek::testing {

struct Fp16Problem {
  HostTensor in;
  Fp16ConvLayer layer;
  bool grouped = false;

  // Calls `term(input value, weight)` for each term of an output's sum, filter rows outermost, then columns, then
  // input channels. Stride 1 when the layer says so, or a halved stride-2 filter: the sum over the unfolded image
  // either way.
  template <typename Term>
  void for_each_term(const Index& out, Term term) const {
    const Dims& filter = layer.weights.dims();
    const Dims& sizes = in.dims();
    const size_t stride = layer.stride;
    const size_t first = grouped ? out[3] / 32 * 32 : 0;
    for (size_t i = 0; i < filter[0]; ++i) {
      for (size_t j = 0; j < filter[1]; ++j) {
        const int y = static_cast<int>(out[1] * stride + i * layer.dilation_height);
        const int x = static_cast<int>(out[2] * stride + j * layer.dilation_width);
        if (y >= static_cast<int>(sizes[1]) || x >= static_cast<int>(sizes[2])) continue;
        // A grouped block past the input's depth holds no channels there.
        for (size_t c = 0; c < filter[2] && first + c < sizes[3]; ++c) {
          term(in.value({out[0], y, x, static_cast<int>(first + c)}),
               layer.weights.value({static_cast<int>(i), static_cast<int>(j), static_cast<int>(c), out[3]}));
        }
      }
    }
  }

  template <typename Visit>
  void for_each_output(Visit visit) const {
    const Dims& d = layer.output.dims;
    for (int b = 0; b < static_cast<int>(d[0]); ++b) {
      for (int y = 0; y < static_cast<int>(d[1]); ++y) {
        for (int x = 0; x < static_cast<int>(d[2]); ++x) {
          for (int o = 0; o < static_cast<int>(d[3]); ++o) visit(Index{b, y, x, o});
        }
      }
    }
  }

  // The sum and the sum of the magnitudes of its terms.
  std::pair<double, double> sum(const Index& out) const {
    double total = 0, magnitudes = 0;
    for_each_term(out, [&](double value, double weight) {
      total += value * weight;
      magnitudes += std::fabs(value * weight);
    });
    return {total, magnitudes};
  }

  // The sum as every instruction set must form it: in float, from +0, with one fma a term.
  float ordered_sum(const Index& out) const {
    float total = 0;
    for_each_term(out, [&](double value, double weight) {
      total = std::fma(static_cast<float>(weight), static_cast<float>(value), total);
    });
    return total;
  }

  // The convolution's output, or nothing if the run fails.
  std::optional<HostTensor> result(const LoadOptions& options = {}) const {
    GraphWriter graph;
    const TensorId out = conv_fp16(graph, graph.preset(in, {.scattered = true}), layer);
    const Inspection run = Inspector(graph, options).execute();
    if (run.status != 0) return std::nullopt;
    return run[out];
  }

  // What the run answers.
  int32_t status() const {
    GraphWriter graph;
    conv_fp16(graph, graph.preset(in), layer);
    return inspect(graph).status;
  }

  // The largest error in units of the output type's last place, of `real` applied to each sum, beyond what summing in
  // float may cost (the terms' magnitudes times the count, in units of float's last place, times the stages' `gain`).
  double error(const std::function<double(double, int)>& real, const LoadOptions& options = {}, double gain = 1) const {
    const std::optional<HostTensor> output = result(options);
    if (!output) return INFINITY;
    return error_of(*output, real, gain);
  }

  // The same for a result that another graph computed.
  double error_of(const HostTensor& output, const std::function<double(double, int)>& real, double gain = 1) const {
    const Dims& filter = layer.weights.dims();
    const double terms = static_cast<double>(filter[0]) * filter[1] * filter[2] + 1;
    const int bits = layer.output.type.back() == 'g' ? 7 : 10;
    double worst = 0;
    for_each_output([&](const Index& at) {
      const auto [total, magnitudes] = sum(at);
      const double expected = real(total, at[3]);
      const double summing = gain * terms * magnitudes * 0x1p-24;
      const double got = output.value(at);
      const double unit = std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(expected), 0x1p-14)), -14) - bits);
      worst = std::max(worst, std::isnan(got) ? INFINITY : std::max(std::fabs(got - expected) - summing, 0.0) / unit);
    });
    return worst;
  }
};

}  // namespace vrek::testing
