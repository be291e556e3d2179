/*
 * Decides from one execution to the next whether weights left in VTCM can replace a load.
 * `recover` trusts the range only if the last seal matches the preceding use and no weights were
 * patched since, `overwritten` notes writes by subgraphs, and `seal` ends the trust and records
 * whether the next use may rely on the range.
 */
#include "graph/exec/cached_weights.h"

#include <cstring>

#include "graph/memory/pool.h"
#include "graph/memory/shared_memory_ledger.h"
#include "graph/memory/weight_writes.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "graph";

}  // namespace

void CachedWeights::recover(std::span<const std::byte> kept, uint64_t use_before) {
  range_ = kept;
  overwritten_ = false;
  // Read before any load of this execution, so that weights patched meanwhile are not sealed as current.
  changes_at_recovery_ = weights_changes_.load();
  // Weights sealed in use 7 are trusted only if `use_before` is 7. The test against `kNoUse` keeps
  // an unsealed graph from matching a `use_before` of 0.
  const bool intact = sealed_in_ != kNoUse && sealed_in_ == use_before && sealed_at_change_ == changes_at_recovery_;
  trusted_ = intact ? kept : std::span<const std::byte>{};
}

void CachedWeights::overwritten(std::span<const std::byte> written) {
  if (overlap(range_, written)) overwritten_ = true;
}

void CachedWeights::seal(bool succeeded, uint64_t use) {
  trusted_ = {};
  const bool keep = succeeded && !range_.empty() && !overwritten_ && use != kNoUse;
  sealed_in_ = keep ? use : kNoUse;
  // Takes the count read at recovery, not the present one: if a patch raised it from 3 to 4
  // meanwhile, the seal says 3 and the next `recover` refuses it.
  sealed_at_change_ = changes_at_recovery_;
}

KeptCopy CachedWeights::checked_copy_to(uint32_t graph_id, const void* to, const void* from, size_t bytes) const {
  const auto* start = static_cast<const std::byte*>(to);
  // The ledger knows whether the library put the bytes there, the comparison whether anybody else changed them since.
  const std::optional<SharedMemoryLedger::Mismatch> mismatch =
      SharedMemoryLedger::instance().differs(start, static_cast<const std::byte*>(from), bytes);
  if (!mismatch && std::memcmp(to, from, bytes) == 0) return KeptCopy::kKept;
  const size_t offset = static_cast<size_t>(start - trusted_.data());
  if (mismatch) {
    KIVRA_ERROR(kSource, __LINE__, "%u: bytes %zu to %zu of the graph's slice hold what %s wrote\n", graph_id,
                offset + mismatch->first, offset + mismatch->end, who_wrote(mismatch->writer).c_str());
  }
  return KIVRA_FAIL(KeptCopy::kStale, kSource, __LINE__,
                    "%u: weights kept in VTCM at bytes %zu to %zu of the graph's slice are not those that the skipped "
                    "load would have written\n",
                    graph_id, offset, offset + bytes);
}

}  // namespace kivra
