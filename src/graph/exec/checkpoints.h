// Checkpoints are the counters that order the entries of a graph's run lists: an entry starts when its gate reads 0,
// and counts its done checkpoint down when it has run. Every execution starts them from their initial values.
//
// With N checkpoints in the serialized graph and E exclusive ops, the array holds
//
//   0, 1            reserved and always 0, so that gate 0 is no gate at all
//   2 .. N - 1      the graph's own
//   N + 4j + list   scratch of exclusive op j, for each list
//   N + 4E          the end-of-list gate, which nothing may count down
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ops_framework/graph_handle.h"

namespace kivra {

class WordStream;

// Read and written through std::atomic_ref while lists run.
using Checkpoint = int32_t;

class CheckpointSet {
 public:
  static constexpr size_t kReserved = 2;

  // Reads a count and that many initial values.
  void deserialize(WordStream& stream, uint32_t exclusive_op_count);

  // Null for a negative index; throws std::out_of_range for one past the end.
  Checkpoint* find(int32_t index);

  size_t size() const { return live_.size(); }
  size_t index_of(const Checkpoint* checkpoint) const { return static_cast<size_t>(checkpoint - live_.data()); }
  std::span<const Checkpoint> initial_values() const { return initial_; }

  uint32_t exclusive_op_count() const { return exclusive_op_count_; }
  size_t scratch_index(uint32_t exclusive_op, ListType list) const;

  // Has one more entry count that scratch checkpoint down, and answers its index. Throws for an op too many.
  int32_t count_on_scratch(uint32_t exclusive_op, ListType list);

  // For an entry that has run for good and left the lists: its count no longer waits for it. False, changing nothing,
  // for a checkpoint that does not wait for an entry at all.
  bool count_down_for_good(const Checkpoint* checkpoint);

  void reload();

  // After a complete execution every checkpoint is 0. Logs the first that is not.
  bool all_zero() const;

 private:
  std::vector<Checkpoint> initial_;
  std::vector<Checkpoint> live_;
  uint32_t exclusive_op_count_ = 0;
};

}  // namespace kivra
