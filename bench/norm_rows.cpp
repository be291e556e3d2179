// Staged normalizations against oneDNN's in floats.
#include <cmath>

#include "bench/onednn.h"
#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr int kTokens = 512;
constexpr int kChannels = 768;

DnnlStep dnnl_layer_norm() {
  const dnnl::memory::desc rows({kTokens, kChannels}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::nc);
  const dnnl::memory source = dnnl_operand(rows), destination = dnnl_operand(rows);
  const dnnl::memory::desc channels({kChannels}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::x);
  const dnnl::memory scale = dnnl_operand(channels), shift = dnnl_operand(channels);
  const dnnl::layer_normalization_forward::desc operation(
      dnnl::prop_kind::forward_inference, rows, 1e-5f,
      dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift);
  return {dnnl::layer_normalization_forward({operation, dnnl_engine()}),
          {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, destination}, {DNNL_ARG_SCALE, scale}, {DNNL_ARG_SHIFT, shift}}};
}

// 512 tokens as 8 rows of 64: the moments, the norm values and the normalize. Gamma and beta are prepared once.
Contest layer_norm_8() {
  const Dims dims = {1, 8, 64, kChannels};
  const Quantization in_quant{128, 0.05f}, out_quant{120, 0.03f};
  const HostTensor in = HostTensor::random({"cB", dims, in_quant}, 1);
  const HostTensor gamma = HostTensor::random({"fB", {1, 1, 1, kChannels}, {100, 0.01f}}, 2, 0.6, 1.4);
  const HostTensor beta = HostTensor::random({"ff", {1, 1, 1, kChannels}}, 3, -1.0, 1.0);
  constexpr uint32_t kWords = 64 * 8, kVectors = kChannels / 32;
  GraphWriter graph;
  const TensorId input = graph.preset(in);
  const TensorId gamma_lanes =
      graph.op("layernorm_2d_adjust_gamma_fixedpoint@fh.fB", {"fh", {1, 1, 2, 64 * kVectors}}, {graph.constant(gamma)});
  const TensorId beta_lanes =
      graph.op("layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", {"fi", {1, 1, 4, 32 * kVectors}},
               {graph.constant(beta), graph.scalar(out_quant.offset), graph.scalar(out_quant.step)});
  const TensorId moments = graph.op("layernorm_2d_moments_reshaped@fi.cB", {"fi", {1, 1, 2, kWords}}, {input});
  const TensorId values =
      graph.op("layernorm_2d_quant_va_normvals_reshaped.fixed@fi.t.ni.nf*3.fi*2", {"fi", {1, 1, 3, kWords}},
               {graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1e-3})), graph.scalar(int32_t(kChannels)),
                graph.scalar(in_quant.step), graph.scalar(out_quant.step), graph.scalar(0.01f), moments},
               {.variadic = true});
  const TensorId out = graph.op("layernorm_2d_normalize_reshaped_fixedpoint@cB*2.fi.fh.fi", {"cB", dims, out_quant},
                                {input, values, gamma_lanes, beta_lanes});
  const auto check = [in, gamma, beta, out](const Inspection& run) {
    const HostTensor result = run[out];
    for (const int token : {0, 37, 511}) {
      const int h = token / 64, w = token % 64;
      double mean = 0, spread = 0;
      for (int d = 0; d < kChannels; ++d) mean += in.code({0, h, w, d}) / kChannels;
      for (int d = 0; d < kChannels; ++d) spread += std::pow(in.code({0, h, w, d}) - mean, 2) / kChannels;
      const double r = 1 / std::sqrt(spread + 1e-3 / (0.05 * 0.05));
      for (int d = 0; d < kChannels; ++d) {
        const double y = beta.value({0, 0, 0, d}) / 0.03 + 120 +
                         (in.code({0, h, w, d}) - mean) * r * gamma.value({0, 0, 0, d}) / 0.03;
        require(std::abs(result.code({0, h, w, d}) - std::clamp(y, 0.0, 255.0)) <= 1.5, "within two codes");
      }
    }
  };
  return {time_ops(graph, check, 3), time_dnnl({dnnl_layer_norm()})};
}

const RowGroup kRows(36, {
                             {"layer norm, 8-bit 512 tokens x 768 in blocks", "oneDNN f32 layer_normalization", 1.0,
                              layer_norm_8},
                         });

}  // namespace
}  // namespace vrek::bench
