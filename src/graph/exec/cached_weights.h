// A graph may leave weights at the start of its VTCM for its next execution to find. They are there still only if
// nobody else has had any of that memory in between: no other graph of the reservation, no other reservation and no
// other client of the platform. The reservation numbers its uses (`VtcmCacheInstance::use`), and forgets whose use came
// last whenever the platform says that the memory has been somebody else's; the weights are sealed with the use that
// left them, and trusted by the next use only if that one follows it directly. Nothing is written to VTCM for this, so
// no window of another graph, wherever it lies, can make weights look intact that it has overwritten.
//
// Within one use, the subgraphs that an execution runs share the memory with its graph: weights that one of them may
// have written over are not sealed. Weights are trusted only during the execution that recovered them, and only for a
// load that they cover whole. New weights for any graph, which other graphs may read in place from the same buffer,
// have every graph load its own again.
//
// Where shared memory is checked, every load that kept weights let an op skip first asks the ledger whether the VTCM
// holds what the load would have copied, and compares the bytes, and fails the execution where either differs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "graph/memory/pool.h"
#include "graph/memory/shared_memory_ledger.h"
#include "ops_framework/graph_handle.h"

namespace kivra {

class CachedWeights {
 public:
  // At the start of an execution that runs the graph as its own, while VTCM is held. `kept` is where the graph leaves
  // its weights and may be empty; `use_before` is the reservation's use that came before this execution's.
  void recover(std::span<const std::byte> kept, uint64_t use_before);
  // A subgraph of the execution has had `written` for its own.
  void overwritten(std::span<const std::byte> written);
  // At the end of every execution that recovered. Leaves the weights for the next use if the execution went well and
  // `use`, the one it ends in, is still the reservation's.
  void seal(bool succeeded, uint64_t use);

  // The next execution loads its weights anew, as it must once they have been patched.
  void invalidate() { sealed_in_ = kNoUse; }
  // The same for every graph.
  static void invalidate_everywhere() { ++weights_changes_; }

  // Whether a copy of `bytes` from `from` to `to` may be left out.
  KeptCopy copy_to(uint32_t graph_id, const void* to, const void* from, size_t bytes) const {
    if (bytes == 0 || !fa::lies_in(trusted_, to, bytes)) return KeptCopy::kNeeded;
    return shared_memory_checked() ? checked_copy_to(graph_id, to, from, bytes) : KeptCopy::kKept;
  }

 private:
  // The same where shared memory is checked: the kept bytes must be those that the copy would write.
  KeptCopy checked_copy_to(uint32_t graph_id, const void* to, const void* from, size_t bytes) const;

  static constexpr uint64_t kNoUse = 0;
  // Counts the patches that have given any graph new weights.
  static inline std::atomic<uint64_t> weights_changes_ = 0;

  uint64_t sealed_in_ = kNoUse;
  uint64_t sealed_at_change_ = 0;
  std::span<const std::byte> range_;
  // All of `range_` during an execution that found its weights, and nothing otherwise.
  std::span<const std::byte> trusted_;
  uint64_t changes_at_recovery_ = 0;
  bool overwritten_ = false;
};

}  // namespace kivra
