// A graph may leave weights at the start of its VTCM for its next execution to find. To learn whether anyone else has
// used that memory in between, it puts a tag of its own over the first bytes, and looks for the tag next time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivra {

class CachedWeights {
 public:
  CachedWeights() { invalidate(); }

  // Around an execution, while VTCM is held. `region` is where the weights lie, and may be empty.
  void recover(std::span<std::byte> region);
  void seal(std::span<std::byte> region, bool execution_succeeded);

  // The next execution loads its weights anew, as it must once they have been patched.
  void invalidate();

  size_t preserved_bytes() const { return preserved_bytes_; }

 private:
  uint64_t tag_ = 0;
  uint64_t word_under_tag_ = 0;
  size_t preserved_bytes_ = 0;
};

}  // namespace kivra
