// Has every load that weights kept in VTCM let an op skip compared with what it would have written, or not, for as
// long as it lives.
#pragma once

#include "graph/exec/cached_weights.h"

namespace vrek::testing {

class KeptWeightsCheck {
 public:
  explicit KeptWeightsCheck(bool on) { kivra::check_kept_weights(on); }
  ~KeptWeightsCheck() { kivra::check_kept_weights(was_on_); }
  KeptWeightsCheck(const KeptWeightsCheck&) = delete;
  KeptWeightsCheck& operator=(const KeptWeightsCheck&) = delete;

 private:
  const bool was_on_ = kivra::kept_weights_checked();
};

}  // namespace vrek::testing
