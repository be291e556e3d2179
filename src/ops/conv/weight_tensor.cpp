/*
 * Maps a weight tensor to the matrix unit's layout, gives access to its bytes and derives
 * per-channel values from them. The layout id yields the order, the order and dimensions yield the
 * `WeightLayout`, and its byte count is what callers ask of the storage accessors, which throw if
 * there is less. Factors that are all 1 travel as a marker in the first item, written by
 * `mark_if_unity` and recognized by the `WeightFactors` constructor.
 */
#include "ops/conv/weight_tensor.h"

#include <algorithm>

#include "ops_framework/foundation/parameters.h"

namespace kivra {

using namespace matrix;

WeightOrder weight_order(const Tensor& weights) {
  switch (weights.layout().id) {
    case Ldefs::packedWeights_8:
      return WeightOrder::Packed;
    case Ldefs::shuffledWeights_8:
      return WeightOrder::Shuffled;
    case Ldefs::deepWeights_8:
      return WeightOrder::Deep;
    default:
      return WeightOrder::Plain;
  }
}

WeightLayout weight_layout(const Tensor& weights) {
  return {weight_order(weights), size_t{weights.dim(kFilterRows)} * weights.dim(kFilterColumns),
          ceil_div<size_t>(weights.dim(kInputs), kRowChannels), ceil_div<size_t>(weights.dim(kOutputs), kGroupColumns)};
}

std::span<const int8_t> stored_weights(const Tensor& weights, size_t at_least) {
  const std::span<const int8_t> storage = parameter_span<int8_t>(weights);
  // Clamped so that the size below can't wrap round; a start past the end then fails in
  // `checked_run` for any nonzero `at_least`.
  const size_t start = std::min(weights.layout().locate(weights.shape(), 0, 0, 0, 0).offset, storage.size());
  return {checked_run(storage, start, at_least), storage.size() - start};
}

std::span<int8_t> writable_weights(Tensor& weights, size_t at_least) {
  const std::span<const int8_t> bytes = stored_weights(weights, at_least);
  return {const_cast<int8_t*>(bytes.data()), bytes.size()};
}

void weight_sums(std::span<int64_t> sums, const Tensor& weights, size_t channels, bool are_16_bit) {
  const WeightLayout layout = weight_layout(weights);
  const int8_t* const bytes = stored_weights(weights, layout.bytes()).data();
  if (sums.size() < weight_sum_room(channels, are_16_bit)) throw std::length_error("too little room for weight sums");
  sums = sums.first(weight_sum_room(channels, are_16_bit));
  std::ranges::fill(sums, 0);
  for (size_t group = 0; group < std::min(layout.groups(), sums.size() / kGroupColumns); ++group) {
    std::array<int32_t, kRowBytes> byte_sums = {};
    for (size_t slot = 0; slot < layout.taps(); ++slot) {
      for (size_t row = 0; row < layout.rows(); ++row) {
        const int8_t* const stored = bytes + layout.row_offset(group, slot, row);
        for (size_t i = 0; i < kRowBytes; ++i) byte_sums[i] = wrapping_add<int32_t>(byte_sums[i], stored[i]);
      }
    }
    // Each column owns `kRowChannels` neighbouring bytes of a row.
    for (size_t i = 0; i < kRowBytes; ++i) sums[group * kGroupColumns + i / kRowChannels] += byte_sums[i];
  }

  if (are_16_bit) {
    // Low byte sum plus 256 times the high one: 5 and 2 give 517. Going upwards in place works
    // because channel c reads items 2c and 2c + 1, which no earlier channel has overwritten.
    for (size_t c = 0; c < channels; ++c) sums[c] = sums[2 * c] + 256 * sums[2 * c + 1];
  }
}

WeightFactors::WeightFactors(const Tensor& factors, size_t channels) {
  // An empty span means unity, so `operator[]` then answers 1 for any channel.
  if (channels != 0 && read_record<float>(factors) != kUnityMarker) factors_ = parameter_span<float>(factors, channels);
}

void WeightFactors::mark_if_unity(std::span<float> factors) {
  if (!factors.empty() && std::ranges::all_of(factors, [](float factor) { return factor == 1; })) {
    factors.front() = kUnityMarker;
  }
}

}  // namespace kivra
