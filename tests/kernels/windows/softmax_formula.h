// Softmax in double precision.
#pragma once

#include <algorithm>
#include <cmath>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// Channels that are not kept have the probability 0.
inline HostTensor::Formula softmax_formula(
    const HostTensor& in, double beta, const std::function<bool(int)>& is_kept = [](int) { return true; }) {
  const size_t depth = in.dims()[3];
  std::vector<double> weights = in.values();
  // Minus infinity becomes an exact 0 under exp. Each row needs at least one kept channel, or the
  // largest weight is itself infinite and the row turns into NaN.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = is_kept(i % depth) ? beta * weights[i] : -INFINITY;
  for (auto row = weights.begin(); row != weights.end(); row += depth) {
    const double largest = *std::max_element(row, row + depth);
    double sum = 0;
    // With the largest subtracted, the top term is exp(0) = 1, so the sum cannot overflow or
    // vanish.
    std::for_each(row, row + depth, [&](double& weight) { sum += weight = std::exp(weight - largest); });
    std::for_each(row, row + depth, [&](double& weight) { weight /= sum; });
  }
  // Captures copies, so the formula may outlive `in`.
  return [weights, dims = in.dims()](const Index& at) {
    return weights[((at[0] * dims[1] + at[1]) * dims[2] + at[2]) * dims[3] + at[3]];
  };
}

}  // namespace vrek::testing
