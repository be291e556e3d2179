// Tensors of weights as the matrix kernels see them, and the per-channel factors that go with them.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "kernels/matrix/weight_layout.h"
#include "tensors/typed_tensor.h"

namespace kivra {

// The dimensions of a filter.
inline constexpr size_t kFilterRows = 0;
inline constexpr size_t kFilterColumns = 1;
inline constexpr size_t kInputs = 2;
inline constexpr size_t kOutputs = 3;

// Weights that have been stripped of their layout count as plain.
matrix::WeightOrder weight_order(const Tensor& weights);
matrix::WeightLayout weight_layout(const Tensor& weights);

// The storage from the first weight on, which a tensor's padding may place inside a larger filter. Throws unless that
// is `at_least` so many bytes.
std::span<int8_t> writable_weights(Tensor& weights, size_t at_least = 0);
std::span<const int8_t> stored_weights(const Tensor& weights, size_t at_least = 0);

// The `count` items from `offset` on. Throws unless they all lie in the span.
template <typename T>
T* checked_run(std::span<T> items, uint64_t offset, uint64_t count) {
  if (!range_fits(offset, count, items.size())) throw std::out_of_range("weight tensor is too small");
  return items.data() + offset;
}

// For each of `channels` output channels, the sum of all its stored weights, 0 for those that have none, in the first
// `channels` items of `sums`. The rest of its `weight_sum_room` items are working room; an op's plan makes them, so
// that executions need not allocate. Throws std::length_error if there is less room.
void weight_sums(std::span<int64_t> sums, const Tensor& weights, size_t channels, bool are_16_bit);

// Per-channel tensors are written in whole groups.
constexpr size_t whole_groups(size_t channels) { return round_up(channels, matrix::kGroupColumns); }
constexpr size_t weight_sum_room(size_t channels, bool are_16_bit) {
  return whole_groups(are_16_bit ? 2 * channels : channels);
}

// What each output channel's weights have been divided by. If that is 1 for all, the first holds a marker instead.
class WeightFactors {
 public:
  static constexpr float kUnityMarker = std::bit_cast<float>(0x3F7FFFFF);

  WeightFactors(const Tensor& factors, size_t channels);
  static void mark_if_unity(std::span<float> factors);

  bool is_unity() const { return factors_.empty(); }
  float operator[](size_t channel) const { return is_unity() ? 1.0f : factors_[channel]; }

 private:
  std::span<const float> factors_;
};

}  // namespace kivra
