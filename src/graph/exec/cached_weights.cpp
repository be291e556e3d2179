#include "graph/exec/cached_weights.h"

#include <atomic>
#include <cstring>

#include "platform/unaligned.h"

namespace kivra {

void CachedWeights::invalidate() {
  // No two are alike, not even those of graphs that come to lie at one address, and none looks like ordinary data.
  constexpr uint64_t kOddScrambler = 0x9E3779B97F4A7C15;
  static std::atomic<uint64_t> tags_made = 0;
  tag_ = ++tags_made * kOddScrambler;
}

void CachedWeights::recover(std::span<std::byte> region) {
  const bool intact = region.size() >= sizeof tag_ && load_unaligned<uint64_t>(region.data()) == tag_;
  if (intact) std::memcpy(region.data(), &word_under_tag_, sizeof tag_);
  preserved_bytes_ = intact ? region.size() : 0;
}

void CachedWeights::seal(std::span<std::byte> region, bool execution_succeeded) {
  preserved_bytes_ = 0;
  if (region.size() < sizeof tag_) return;
  word_under_tag_ = load_unaligned<uint64_t>(region.data());
  const uint64_t mark = execution_succeeded ? tag_ : 0;
  std::memcpy(region.data(), &mark, sizeof mark);
}

}  // namespace kivra
