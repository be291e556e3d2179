// Weights that graphs read in place lie in a buffer of the caller's, which several graphs may read at once: a write
// by one, a patch say, or another graph's output bound over them, writes the others' weights too. Each graph made
// something of them when it was compiled (constants that ops prepared, weights that an op rearranged as it planned),
// so each must know when bytes that it reads in place have been written since. Every such write is recorded here, and
// each graph compares, before it executes, the count of writes with the one it has caught up with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "graph/memory/shared_memory_ledger.h"

namespace kivra {

class SharedWrite;

// Whether two runs of bytes share one.
inline bool overlap(std::span<const std::byte> first, std::span<const std::byte> second) {
  return !first.empty() && !second.empty() && first.data() < second.data() + second.size() &&
         second.data() < first.data() + first.size();
}

// What a write into memory that graphs share must show: that its caller holds the turns of every graph that reads
// those bytes, so that none of them runs while they change. Only the one writer of that memory makes one.
class ReadersTurns : public LedgerPen {
  friend class SharedWrite;

  ReadersTurns() = default;
};

class WeightWrites {
 public:
  // `graph` gave the bytes new contents: recorded here, and in the shared-memory ledger where that is checked.
  // Answers the number of the write, counting from 1.
  static uint64_t record(std::span<const std::byte> bytes, uint32_t graph, const ReadersTurns& turns);
  // How many writes there have been.
  static uint64_t count();
  // Whether a write after the first `seen` reached any of `bytes`.
  static bool since(uint64_t seen, std::span<const std::byte> bytes);
};

}  // namespace kivra
