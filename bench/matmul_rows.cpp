// Matrix products on the vector unit and the whole-sequence LSTM, against oneDNN's matmul, reorder and LSTM.

#include <cmath>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/layers/lstm.h"
#include "testing/layers/matmul.h"

namespace vrek::bench {
namespace {

using namespace testing;
using Type = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;

constexpr uint32_t kActivationRows = 256, kDepth = 1024, kColumns = 1024;
constexpr Quantization kActivation{128, 0.05f}, kWeights{0, 0.01f}, kOutput{100, 0.5f};

// u8 x s8 into u8 with an output scale, the weights in the layout that oneDNN prefers.
Contender dnnl_matmul() {
  const dnnl::memory::desc a({kActivationRows, kDepth}, Type::u8, Tag::ab),
      out({kActivationRows, kColumns}, Type::u8, Tag::ab);
  const dnnl::memory::desc any_weights({kDepth, kColumns}, Type::s8, Tag::any);
  dnnl::primitive_attr attributes;
  attributes.set_output_scales(0, {kActivation.step * kWeights.step / kOutput.step});
  const dnnl::matmul::primitive_desc chosen({a, any_weights, out}, attributes, dnnl_engine());
  const dnnl::memory source = dnnl_operand(a), weights = dnnl_operand(chosen.weights_desc()),
                     destination = dnnl_operand(out);
  return time_dnnl(
      {{dnnl::matmul(chosen), {{DNNL_ARG_SRC, source}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, destination}}}});
}

Contest matmul_u8_x8() {
  const HostTensor a = HostTensor::random({"fB", {1, 1, kActivationRows, kDepth}, kActivation}, 1);
  const HostTensor w = HostTensor::random({"fb", {1, 1, kColumns, kDepth}, kWeights}, 2, -0.5, 0.5);
  const MatmulLayer layer{w, std::vector<float>(kColumns, 0.25f), {"fB", {1, 1, kActivationRows, kColumns}, kOutput}};
  GraphWriter graph;
  const TensorId out = matmul(graph, graph.preset(a), layer);
  // Spot checks of whole rows against the real sum.
  const auto check = [&](const Inspection& run) {
    const HostTensor result = run[out];
    for (const int row : {0, 97, 255}) {
      for (int n = 0; n < static_cast<int>(kColumns); n += 101) {
        double sum = 0.25;
        for (int k = 0; k < static_cast<int>(kDepth); ++k) sum += a.value({0, 0, row, k}) * w.value({0, 0, n, k});
        const double expected = std::clamp(std::round(sum / kOutput.step) + kOutput.offset, 0.0, 255.0);
        require(std::abs(result.code({0, 0, row, n}) - expected) <= 1, "right codes");
      }
    }
  };
  return {time_ops(graph, check, 2), dnnl_matmul()};
}

Contest rescale_accumulators() {
  const HostTensor sums = HostTensor::random({"fs", {1, 1, kActivationRows, kColumns}, {0, 0.002f}}, 3, -60, 60);
  GraphWriter graph;
  const TensorId out = graph.op("MatMul_SORVIK_qu8_rescale@fB.fs", {"fB", sums.dims(), kOutput}, {graph.preset(sums)});
  const auto check = [&](const Inspection& run) {
    require(run[out].largest_error([&](const Index& i) { return sums.value(i); }) <= 1, "right codes");
  };
  const dnnl::memory in = dnnl_operand({{kActivationRows, kColumns}, Type::s32, Tag::ab});
  const dnnl::memory to = dnnl_operand({{kActivationRows, kColumns}, Type::u8, Tag::ab});
  dnnl::primitive_attr attributes;
  attributes.set_output_scales(0, {0.002f / kOutput.step});
  return {time_ops(graph, check),
          time_dnnl({{dnnl::reorder(in, to, attributes), {{DNNL_ARG_FROM, in}, {DNNL_ARG_TO, to}}}})};
}

constexpr uint32_t kSteps = 16, kBatch = 4, kCells = 256;

// An f32 LSTM of one layer and direction, input size 1.
Contender dnnl_lstm() {
  const dnnl::memory::desc source({kSteps, kBatch, 1}, Type::f32, Tag::tnc);
  const dnnl::memory::desc state({1, 1, kBatch, kCells}, Type::f32, Tag::ldnc);
  const dnnl::memory::desc any_layer({1, 1, 1, 4, kCells}, Type::f32, Tag::any);
  const dnnl::memory::desc any_iteration({1, 1, kCells, 4, kCells}, Type::f32, Tag::any);
  const dnnl::memory::desc bias({1, 1, 4, kCells}, Type::f32, Tag::ldgo);
  const dnnl::memory::desc destination({kSteps, kBatch, kCells}, Type::f32, Tag::tnc);
  const dnnl::lstm_forward::desc operation(dnnl::prop_kind::forward_inference,
                                           dnnl::rnn_direction::unidirectional_left2right, source, state, state,
                                           any_layer, any_iteration, bias, destination, state, state);
  const dnnl::lstm_forward::primitive_desc chosen(operation, dnnl_engine());
  return time_dnnl({{dnnl::lstm_forward(chosen),
                     {{DNNL_ARG_SRC_LAYER, dnnl_operand(source)},
                      {DNNL_ARG_SRC_ITER, dnnl_operand(state)},
                      {DNNL_ARG_SRC_ITER_C, dnnl_operand(state)},
                      {DNNL_ARG_WEIGHTS_LAYER, dnnl_operand(chosen.weights_layer_desc())},
                      {DNNL_ARG_WEIGHTS_ITER, dnnl_operand(chosen.weights_iter_desc())},
                      {DNNL_ARG_BIAS, dnnl_operand(bias)},
                      {DNNL_ARG_DST_LAYER, dnnl_operand(destination)},
                      {DNNL_ARG_DST_ITER, dnnl_operand(state)},
                      {DNNL_ARG_DST_ITER_C, dnnl_operand(state)},
                      {DNNL_ARG_WORKSPACE, dnnl_operand(chosen.workspace_desc())}}}});
}

Contest classical_lstm() {
  const LstmQuantization q{
      .cells = kCells, .outputs = kCells, .state = {128, 1 / 128.0f}, .cell = {32768, 0x1p-11f}, .gate_step = 0x1p-10f};
  const TensorSpec state{"fB", {1, 1, kBatch, kCells}, q.state};
  GraphWriter graph;
  std::vector<TensorId> inputs = {graph.constant(lstm_parameters(q)), graph.scalar(0.0f)};
  for (uint32_t g = 0; g < 4; ++g) {
    inputs.push_back(
        graph.constant(HostTensor::random({"fs", {1, kSteps, kBatch, kCells}, {0, 0x1p-12f}}, 10 + g, -1.5, 1.5)));
  }
  MatmulOperands gates[4];
  for (uint32_t g = 0; g < 4; ++g) {
    const HostTensor w = HostTensor::random({"fB", {1, 1, kCells, kCells}, {128, 1 / 512.0f}}, 20 + g, -0.2, 0.2);
    gates[g] = prepare_matmul(graph, state, {w, std::vector<float>(kCells, 0.0f), {"fB", {1, 1, 1, kCells}}});
  }
  // Forget, cell and output weights, the initial state and cell, the input gate's weights, then the sums twice.
  for (const uint32_t g : {0u, 1u, 2u}) inputs.push_back(gates[g].weights);
  inputs.push_back(graph.preset(HostTensor::random(state, 30, -0.9, 0.9)));
  inputs.push_back(graph.preset(HostTensor::random({"fH", {1, 1, kBatch, kCells}, q.cell}, 31, -2, 2)));
  inputs.push_back(gates[3].weights);
  for (int twice = 0; twice < 2; ++twice) {
    for (const uint32_t g : {0u, 1u, 2u, 3u}) inputs.push_back(gates[g].weight_sums);
  }
  const std::vector<TensorId> outs =
      graph.op_with_outputs("lstm.monolithic.classical@fB.fH.fB*2.fi.t.fs*4.fB*4.fH.fB.fs*8",
                            {{{"fB", {1, kSteps, kBatch, kCells}, q.state}},
                             {{"fH", {1, 1, kBatch, kCells}, q.cell}},
                             {state},
                             {{"fB", {1, 1, 1, 20 * kCells * kBatch}}}},
                            inputs);
  const auto check = [&](const Inspection& run) {
    const std::vector<double> codes = run[outs[0]].codes();
    require(std::any_of(codes.begin(), codes.end(), [](double c) { return c != 128; }), "a sequence");
  };
  return {time_ops(graph, check), dnnl_lstm()};
}

const RowGroup kRows(45, {
                             {"MatMul_u8_x8 256x1024x1024 with qu8 rescale", "oneDNN", target_for_build(1.3, 2.5),
                              matmul_u8_x8},
                             {"lstm.monolithic.classical T=16 B=4 N=256", "oneDNN f32", 1.0, classical_lstm},
                             {"MatMul_SORVIK_qu8_rescale 256x1024", "oneDNN reorder", 1.5, rescale_accumulators},
                         });

}  // namespace
}  // namespace vrek::bench
