// A graph may leave weights at the start of its VTCM for its next execution to find. They are there still only if
// nobody else has had any of that memory in between: no other graph of the reservation, no other reservation and no
// other client of the platform. The reservation numbers its uses (`VtcmCacheInstance::use`), and forgets whose use came
// last whenever the platform says that the memory has been somebody else's; the weights are sealed with the use that
// left them, and trusted by the next use only if that one follows it directly. Nothing is written to VTCM for this, so
// no window of another graph, wherever it lies, can make weights look intact that it has overwritten.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

class CachedWeights {
 public:
  // Around an execution, while VTCM is held. `bytes` is how many of them the weights take, and may be 0. `use_before`
  // is the reservation's use that came before this execution's; `use` is the use that the execution ends in.
  void recover(size_t bytes, uint64_t use_before);
  void seal(size_t bytes, bool execution_succeeded, uint64_t use);

  // The next execution loads its weights anew, as it must once they have been patched.
  void invalidate() { sealed_in_ = kNoUse; }

  size_t preserved_bytes() const { return preserved_bytes_; }

 private:
  static constexpr uint64_t kNoUse = 0;

  uint64_t sealed_in_ = kNoUse;
  size_t preserved_bytes_ = 0;
};

}  // namespace kivra
