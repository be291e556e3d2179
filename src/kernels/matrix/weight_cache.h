// Weights widened once for a reduction, and again only when the bytes that they were made from have changed since:
// for convolutions that run on the same weights at every execution, as a graph's constants are.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kernels/matrix/reduction.h"
#include "kernels/matrix/tile_sums.h"

namespace kivra::matrix {

class WideWeightCache {
 public:
  // The widened form of `weights` (as far as the reduction reads them) for outputs like `out` of inputs like `in`.
  std::shared_ptr<const WideWeights> widen(const Reduction& reduction, const crouton_desc& out, const crouton_desc& in,
                                           std::span<const int8_t> weights);

 private:
  std::mutex mutex_;
  std::vector<int8_t> source_;
  std::shared_ptr<const WideWeights> wide_;
};

}  // namespace kivra::matrix
