#include "graph/exec/cached_weights.h"

namespace kivra {

void CachedWeights::recover(size_t bytes, uint64_t use_before) {
  preserved_bytes_ = sealed_in_ != kNoUse && sealed_in_ == use_before ? bytes : 0;
}

void CachedWeights::seal(size_t bytes, bool execution_succeeded, uint64_t use) {
  preserved_bytes_ = 0;
  sealed_in_ = bytes != 0 && execution_succeeded ? use : kNoUse;
}

}  // namespace kivra
