// Weights widened once for a reduction, and again only when the bytes that they were made from have changed since:
// for convolutions that run on the same weights at every execution, as a graph's constants are. The room for both is
// taken when the cache is made, for the reduction that it serves, so that widening allocates nothing.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "kernels/matrix/reduction.h"
#include "kernels/matrix/tile_sums.h"

namespace kivra::matrix {

class WideWeightCache {
 public:
  // For weights of this reduction with outputs like `out`.
  WideWeightCache(const Reduction& reduction, const crouton_desc& out);

  // The widened form of `weights` (as far as the reduction reads them) for outputs like `out` of inputs like `in`.
  // It stays as it is until the next call, which the executions of a graph make one at a time.
  const WideWeights& widen(const Reduction& reduction, const crouton_desc& out, const crouton_desc& in,
                           std::span<const int8_t> weights);

 private:
  std::mutex mutex_;
  std::vector<int8_t> source_;
  bool is_made_ = false;
  WideWeights wide_;
};

}  // namespace kivra::matrix
