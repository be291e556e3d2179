/*
 * Keeps a copy of the weight bytes last widened and compares each call's bytes with it under a
 * lock, so unchanged weights cost one comparison.
 */
#include "kernels/matrix/weight_cache.h"

#include <algorithm>

#include "kernels/matrix/engine.h"

namespace kivra::matrix {

WideWeightCache::WideWeightCache(const Reduction& reduction, const crouton_desc& out) {
  source_.reserve(reduction.layout.bytes());
  wide_.reserve(reduction, summed_groups(reduction.kind, out));
}

const WideWeights& WideWeightCache::widen(const Reduction& reduction, const crouton_desc& out, const crouton_desc& in,
                                          std::span<const int8_t> weights) {
  weights = weights.first(std::min(weights.size(), reduction.layout.bytes()));
  const std::lock_guard lock(mutex_);
  // Empty weights equal the empty copy of a new cache, so the flag is what makes the first call
  // widen.
  if (!is_made_ || !std::ranges::equal(weights, source_)) {
    source_.assign(weights.begin(), weights.end());
    wide_.make(reduction, in, weights.data(), summed_groups(reduction.kind, out));
    is_made_ = true;
  }
  return wide_;
}

}  // namespace kivra::matrix
