/*
 * Keeps two equally long arrays of counters: the initial values, and the live ones that a run
 * counts down. Deserializing fills both. Later scratch counts go into the initial values alone, so
 * they take effect at the next reload, whereas an entry that leaves for good comes off both.
 */
#include "graph/exec/checkpoints.h"

#include <algorithm>
#include <stdexcept>

#include "platform/log.h"
#include "tensors/serial/word_stream.h"

namespace kivra {

void CheckpointSet::deserialize(WordStream& stream, uint32_t exclusive_op_count) {
  const size_t count = stream.read_u32();
  // The exclusive ops follow too, and take at least a word each.
  stream.require_words(count + exclusive_op_count);

  exclusive_op_count_ = exclusive_op_count;
  initial_.assign(count + kListCount * exclusive_op_count + 1, 0);
  std::generate_n(initial_.begin(), count, [&] { return stream.read_i32(); });
  // The stream's values for the reserved slots are read, to keep its position, then overwritten.
  // With no checkpoints and no exclusive ops the array has one element, hence the min.
  std::fill_n(initial_.begin(), std::min(kReserved, initial_.size()), 0);
  live_ = initial_;
}

Checkpoint* CheckpointSet::find(int32_t index) {
  if (index < 0) return nullptr;
  if (static_cast<size_t>(index) >= live_.size()) throw std::out_of_range("vector");
  return &live_[index];
}

size_t CheckpointSet::scratch_index(uint32_t exclusive_op, ListType list) const {
  // Works back from the end to N: with N = 10, E = 2 and four lists, the size is 19, and 19 - 1 -
  // 8 = 10.
  const size_t first_scratch = size() - 1 - kListCount * exclusive_op_count_;
  return first_scratch + kListCount * exclusive_op + static_cast<size_t>(list);
}

int32_t CheckpointSet::count_on_scratch(uint32_t exclusive_op, ListType list) {
  if (exclusive_op >= exclusive_op_count_) throw std::out_of_range("vector");
  const size_t index = scratch_index(exclusive_op, list);
  ++initial_[index];
  return static_cast<int32_t>(index);
}

bool CheckpointSet::count_down_for_good(const Checkpoint* checkpoint) {
  const size_t index = index_of(checkpoint);
  // Nothing may count down the reserved ones, the scratch of exclusive ops, or the end-of-list gate.
  if (index < kReserved || index + 1 + kListCount * exclusive_op_count_ >= live_.size() || initial_[index] <= 0) {
    return false;
  }
  --initial_[index];
  --live_[index];
  return true;
}

// Copies in place, so pointers from find() stay valid.
void CheckpointSet::reload() { std::ranges::copy(initial_, live_.begin()); }

bool CheckpointSet::all_zero() const {
  const auto nonzero = std::ranges::find_if(live_, [](Checkpoint value) { return value != 0; });
  if (nonzero != live_.end()) {
    // Cast to unsigned, a counter at -1 is logged as 4294967295.
    return KIVRA_FAIL(false, "checkpoints", 35, "Checkpoint %zu is nonzero (%u) after inference!\n",
                      index_of(&*nonzero), static_cast<uint32_t>(*nonzero));
  }
  KIVRA_INFO("checkpoints", 39, "Confirmed: All checkpoints are zero.\n");
  return true;
}

}  // namespace kivra
