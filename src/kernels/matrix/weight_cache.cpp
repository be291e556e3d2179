#include "kernels/matrix/weight_cache.h"

#include <algorithm>

#include "kernels/matrix/engine.h"

namespace kivra::matrix {

std::shared_ptr<const WideWeights> WideWeightCache::widen(const Reduction& reduction, const crouton_desc& out,
                                                          const crouton_desc& in, std::span<const int8_t> weights) {
  weights = weights.first(std::min(weights.size(), reduction.layout.bytes()));
  const std::lock_guard lock(mutex_);
  if (!wide_ || !std::ranges::equal(weights, source_)) {
    source_.assign(weights.begin(), weights.end());
    wide_ = std::make_shared<const WideWeights>(reduction, in, weights.data(), summed_groups(reduction.kind, out));
  }
  return wide_;
}

}  // namespace kivra::matrix
