// Has the shared memory ledger check every read that relies on what shared memory held before, or not, for as long as
// it lives.
#pragma once

#include "graph/exec/cached_weights.h"
#include "graph/memory/shared_memory_ledger.h"

namespace vrek::testing {

class SharedMemoryCheck {
 public:
  explicit SharedMemoryCheck(bool on) { set(on); }
  ~SharedMemoryCheck() { set(was_on_); }
  SharedMemoryCheck(const SharedMemoryCheck&) = delete;
  SharedMemoryCheck& operator=(const SharedMemoryCheck&) = delete;

 private:
  // Weights kept while the ledger was off are loaded again, so that it knows them.
  static void set(bool on) {
    if (on && !kivra::shared_memory_checked()) kivra::CachedWeights::invalidate_everywhere();
    kivra::check_shared_memory(on);
  }

  const bool was_on_ = kivra::shared_memory_checked();
};

}  // namespace vrek::testing
