/*
 * Turns a stored filter of 16-bit weights into the tile order that the convolution engine reads,
 * either widened to float or as raw bits. Both forms share one walk over taps, channels and
 * outputs, which finds each field through the layout derived from the tensor's sizes and hands it
 * to the caller's lambda.
 */
#include "ops/conv_fp16/fp16_weights.h"

#include <algorithm>
#include <cstring>

#include "ops/conv/weight_tensor.h"

namespace kivra {

using namespace matrix;

bool is_packed_fp16(const Tensor& weights) { return weights.layout().id == Ldefs::packedWeights_F16; }

WeightLayout fp16_weight_layout(const Tensor& weights) {
  const size_t taps = size_t{weights.dim(kFilterRows)} * weights.dim(kFilterColumns);
  // Sizes round up to whole pairs and groups: 5 inputs take 3 pair rows, and 40 outputs take 2
  // groups of 32.
  return {is_packed_fp16(weights) ? WeightOrder::Packed : WeightOrder::Plain, taps,
          ceil_div<size_t>(weights.dim(kInputs), 2), ceil_div<size_t>(weights.dim(kOutputs), kGroupColumns), kPairRows};
}

namespace {

// Calls `tap(index, bits)` for every stored field with its place in the engine's tiles, after filling `to` with
// zeros.
template <typename Value, typename Tap>
void for_each_weight(const Tensor& weights, TapOrder order, const matrix_fp16::ConvGeometry& g, std::span<Value> to,
                     Tap tap) {
  const WeightLayout layout = fp16_weight_layout(weights);
  const std::byte* const bytes = reinterpret_cast<const std::byte*>(stored_weights(weights, layout.bytes()).data());
  const FilterTaps taps{g.filter_height, g.filter_width, order};
  // Channels that the engine's depth has beyond the filter's inputs are not read; their places
  // keep the zeros filled in below.
  const size_t stored_channels = std::min<size_t>(g.depth, weights.dim(kInputs));
  std::fill(to.begin(), to.end(), Value{0});
  for (size_t i = 0; i < g.filter_height; ++i) {
    for (size_t j = 0; j < g.filter_width; ++j) {
      // The tap order affects only where a field is read; its destination depends on i and j
      // themselves.
      const size_t slot = taps.slot(i, j);
      for (size_t c = 0; c < stored_channels; ++c) {
        for (size_t o = 0; o < g.out_depth; ++o) {
          uint16_t bits;
          // Channel 3 of output 33, for example, is in group 1, pair 1, at byte (1 * 2 + 1) * 2 =
          // 6 of its row.
          std::memcpy(&bits, bytes + fp16_weight_offset(layout, slot, c, o), sizeof bits);
          tap(matrix_fp16::weight_index(g, i, j, c, o), bits);
        }
      }
    }
  }
}

}  // namespace

void widen_weights(const Tensor& weights, TapOrder order, matrix_fp16::Element element,
                   const matrix_fp16::ConvGeometry& g, std::span<float> to) {
  for_each_weight(weights, order, g, to,
                  [&](size_t index, uint16_t bits) { to[index] = matrix_fp16::field_value(bits, element); });
}

void arrange_weights(const Tensor& weights, TapOrder order, const matrix_fp16::ConvGeometry& g,
                     std::span<uint16_t> to) {
  // No element type is needed, as the bits stay undecoded; the convolution plan chooses this form
  // only for inputs other than bfloat16.
  for_each_weight(weights, order, g, to, [&](size_t index, uint16_t bits) { to[index] = bits; });
}

}  // namespace kivra
