/*
 * Builds the graph of a quantized matrix product in three stages: prepare_matmul() packs the
 * weights and folds bias and input offset into per-column sums, matmul_accumulators() multiplies,
 * and matmul() rescales to the layer's output. The input type picks the path throughout: "fH"
 * input takes accumulators of double width, other input plain 32-bit ones. The prepared operands
 * depend on the input's quantization but not on its data, so input with another step or offset
 * needs its own.
 */
#include "testing/layers/matmul.h"

#include <stdexcept>

namespace vrek::testing {
namespace {

constexpr uint32_t kChunk = 32;

// Multiples stay as they are: with a step of 32, 33 gives 64 and 64 gives 64.
uint32_t round_up(uint32_t value, uint32_t step) { return (value + step - 1) / step * step; }

bool has_wide_activations(const TensorSpec& input) { return input.type == "fH"; }

// A product of two codes is in units of both steps multiplied, so 1/128 and 1/256 give 1/32768.
// Sums and biases must share this step to be added as integers.
float accumulator_step(const TensorSpec& input, const MatmulLayer& layer) {
  return input.quant.step * layer.weights.spec().quant.step;
}

TensorSpec accumulators_of(const TensorSpec& input, const MatmulLayer& layer) {
  const uint32_t columns = round_up(layer.weights.dims()[2], kChunk);
  Dims dims = input.dims;
  // Wide sums take two 32-bit elements per padded column, so 40 columns become 64 and then 128
  // elements.
  dims[3] = has_wide_activations(input) ? 2 * columns : columns;
  return {"fs", dims, {0, accumulator_step(input, layer)}};
}

}  // namespace

MatmulOperands prepare_matmul(GraphWriter& graph, const TensorSpec& input, const MatmulLayer& layer) {
  const TensorSpec& spec = layer.weights.spec();
  const std::string type = spec.type;
  const uint32_t batches = spec.dims[0], columns = spec.dims[2], depth = spec.dims[3];
  // The input's depth is not compared with the weights' here.
  if (spec.dims[1] != 1 || layer.biases.size() != columns) throw std::invalid_argument("matmul: weights and biases");
  const uint32_t padded_columns = round_up(columns, kChunk), padded_depth = round_up(depth, 4);
  const Quantization sums{0, accumulator_step(input, layer)};

  const TensorId weights = graph.constant(layer.weights);
  const TensorId table = graph.op("MatMul_SORVIK_weight_pad@fi.f" + type.substr(1), {"fi", {1, 1, 4, 2}}, {weights});
  const TensorId padded =
      graph.op("Pad@t*3", {type, {batches, 1, padded_columns, padded_depth}, spec.quant}, {weights, table});
  // Packing regroups the padded weights without changing their number: 40 columns of depth 10 are
  // padded to 64 by 12, then become {2, 3, 32, 4}, 768 codes either way.
  const TensorId packed =
      graph.op("MatMul_SORVIK_weight_repacking@" + type + "*2",
               {type, {batches * padded_columns / kChunk, padded_depth / 4, kChunk, 4}, spec.quant}, {padded});

  const TensorId offset = graph.scalar(static_cast<float>(input.quant.offset));
  // Biases are stored at the accumulator step, so 0.5 at 1/32768 becomes the code 16384.
  const HostTensor bias =
      HostTensor::from_values({"fs", {1, 1, 1, columns}, sums}, {layer.biases.begin(), layer.biases.end()});
  // These sums are made at the padded width from the start, so no Pad follows. The op signatures
  // on this path name "fB" weights.
  if (has_wide_activations(input)) {
    const TensorSpec split{"fs", {batches, 1, 1, 2 * padded_columns}, sums};
    const TensorId unbiased = graph.op("MatMul_SORVIK_in_offset_vec_i64@fs.fB.t", split, {weights, offset});
    return {packed, graph.op("MatMul_add_bias_to_weight_sum_i64@fs*3", split, {unbiased, graph.constant(bias)})};
  }
  // The bias has one value per real column, so it is added before the sums are padded to the width
  // of the packed weights.
  const TensorSpec row{"fs", {batches, 1, 1, columns}, sums};
  const TensorId unbiased = graph.op("MatMul_SORVIK_in_offset_vec@fs." + type + ".t", row, {weights, offset});
  const TensorId biased = graph.op("MatMul_add_bias_to_weight_sum@fs*3", row, {unbiased, graph.constant(bias)});
  const TensorId sums_table = graph.op("MatMul_SORVIK_gemmsumA_pad@fi." + type, {"fi", {1, 1, 4, 2}}, {weights});
  return {packed, graph.op("Pad@fs*2.t", {"fs", {batches, 1, 1, padded_columns}, sums}, {biased, sums_table})};
}

TensorId matmul_accumulators(GraphWriter& graph, TensorId input, const MatmulLayer& layer,
                             const MatmulOperands& operands) {
  const TensorSpec in = graph.spec(input);
  const std::string signature = has_wide_activations(in)            ? "MatMul_u16_x8@fs.fH.fB.fs"
                                : layer.weights.spec().type == "fb" ? "MatMul_u8_x8@fs.fB.fb.fs"
                                                                    : "MatMul_u8_x8@fs.fB*2.fs";
  return graph.op(signature, accumulators_of(in, layer), {input, operands.weights, operands.weight_sums});
}

// The rescale yields "fH" for "fH" input and "fB" otherwise, so `layer.output` must have the
// matching type.
TensorId matmul(GraphWriter& graph, TensorId input, const MatmulLayer& layer) {
  const MatmulOperands operands = prepare_matmul(graph, graph.spec(input), layer);
  const TensorId accumulators = matmul_accumulators(graph, input, layer, operands);
  const std::string signature = has_wide_activations(graph.spec(input)) ? "MatMul_SORVIK_qu16_rescale_i64_acc@fH.fs"
                                                                        : "MatMul_SORVIK_qu8_rescale@fB.fs";
  return graph.op(signature, layer.output, {accumulators});
}

}  // namespace vrek::testing
