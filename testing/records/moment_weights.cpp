/*
 * Works the merge weights out in double and spreads them over vectors of 32 lanes. The functions
 * whose lanes all share a weight gather one number for each step and leave the layout to
 * lane_vectors; the tree over uneven lane counts lays its lanes out itself. The extended float
 * functions are separate: extended_word encodes, extended_value decodes, and extended_words fills
 * a tensor with encoded words.
 */
#include "testing/records/moment_weights.h"

#include <cmath>
#include <cstring>

namespace vrek::testing {

HostTensor lane_vectors(const std::vector<double>& per_step, const char* type) {
  std::vector<double> values;
  for (const double weight : per_step) values.insert(values.end(), 32, weight);
  // No steps still give one vector of zeros, so the tensor never has a depth of 0.
  if (values.empty()) values.assign(32, 0.0);
  return HostTensor::from_values({type, {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

HostTensor welford_weights(size_t steps) {
  std::vector<double> weights;
  for (size_t k = 0; k < steps; ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
  return lane_vectors(weights);
}

MergeWeightTensors chan_weights(const std::vector<double>& counts) {
  std::vector<double> m2, mean;
  // The first state needs no weight of its own, so n counts give n - 1 steps. Counts 4, 12, 16
  // give m2 weights 3 and 8, and mean weights 0.75 and 0.5.
  double accumulated = counts.empty() ? 0 : counts[0];
  for (size_t k = 1; k < counts.size(); ++k) {
    const double total = accumulated + counts[k];
    m2.push_back(accumulated * counts[k] / total);
    mean.push_back(counts[k] / total);
    accumulated = total;
  }
  return {lane_vectors(m2), lane_vectors(mean)};
}

MergeWeightTensors lane_tree_weights(double count, size_t levels) {
  std::vector<double> m2, mean;
  for (size_t level = 0; level < levels; ++level) {
    const double each = count * std::ldexp(1.0, static_cast<int>(level));
    // Two equal states of n values reduce n * n / 2n to n / 2, and the mean weight to one half.
    m2.push_back(each / 2);
    mean.push_back(0.5);
  }
  return {lane_vectors(m2), lane_vectors(mean)};
}

MergeWeightTensors lane_tree_weights(const std::vector<double>& lane_counts) {
  std::vector<double> counts = lane_counts, m2, mean;
  // Each pass writes a full vector of 32 weights and halves the counts, so 32 counts make five
  // levels, or 160 floats. Lanes beyond the live pairs get weight 0.
  while (counts.size() > 1) {
    std::vector<double> merged;
    for (size_t i = 0; i < 32; ++i) {
      const double a = 2 * i < counts.size() ? counts[2 * i] : 0, b = 2 * i + 1 < counts.size() ? counts[2 * i + 1] : 0;
      const double total = a + b;
      // Two empty lanes would divide 0 by 0, so they get weight 0. Counts 3 and 1 give 0.75 here
      // and 0.25 for the mean.
      m2.push_back(total == 0 ? 0 : a * b / total);
      mean.push_back(total == 0 ? 0 : b / total);
      if (i < counts.size() / 2) merged.push_back(total);
    }
    counts = merged;
  }
  const auto tensor = [](const std::vector<double>& values) {
    return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
  };
  return {tensor(m2), tensor(mean)};
}

uint32_t extended_word(double value) {
  // Without this, zero would come out as a zero mantissa over exponent 126, not as the all-zero
  // word.
  if (value == 0) return 0;
  // |value| = fraction * 2^exponent with fraction in [0.5, 1); the mantissa is fraction * 2^23, negated for a
  // negative value, and mantissa * 2^(e - 149) = |value| gives e = exponent + 126.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  auto mantissa = static_cast<int32_t>(std::nearbyint(fraction * 8388608.0));
  // Rounding can reach 2^23, which a signed 24-bit mantissa cannot hold. A value just below 1 then
  // becomes 2^22 with the exponent one higher, the word of 1.0.
  if (mantissa == 8388608) {
    mantissa /= 2;
    ++exponent;
  }
  if (value < 0) mantissa = -mantissa;
  // The shift drops the mantissa's sign extension, so -1.0 becomes 0xC000007F. The biased exponent
  // has to lie in 0 to 255 to stay clear of the mantissa.
  return static_cast<uint32_t>(mantissa) << 8 | static_cast<uint32_t>(exponent + 126);
}

double extended_value(uint32_t word) {
  // Shifting the signed word brings the mantissa's sign back down.
  const int32_t mantissa = static_cast<int32_t>(word) >> 8;
  return std::ldexp(static_cast<double>(mantissa), static_cast<int>(word & 0xFF) - 149);
}

HostTensor extended_words(TensorSpec spec, const std::vector<double>& values) {
  HostTensor tensor(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    // Values are taken in the order of the index walk; elements past the end of the list become
    // zero words.
    const uint32_t word = extended_word(i < values.size() ? values[i] : 0.0);
    ++i;
    std::memcpy(&tensor.storage()[tensor.geometry().byte_offset(index)], &word, sizeof word);
  });
  return tensor;
}

}  // namespace vrek::testing
