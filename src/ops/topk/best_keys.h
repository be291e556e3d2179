// The one selection behind every top-k op: the n best elements of a row, best first.
//
// An element's standing is a 64-bit key: a rank of its value in the high word, larger for a better value, and its
// depth index in the low word, so that of two equal values the one with the larger index ranks first and survives when
// they compete for the last places. Ranks exist for every element type and direction (`rank_of_code`, `rank_of_half`,
// `rank_of_float`): a NaN ranks after every number in both directions, and +0 and -0 are one value, so that among
// zeros the index decides.
//
// `BestKeys` keeps the n best keys offered so far in a work area, as a heap whose root is the lowest of them. Offers
// below that root are dropped at once, so that on long rows almost every element costs one comparison.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <span>

#include "kernels/rank_scan.h"
#include "tensors/tensor.h"

namespace kivra::topk {

using RankKey = uint64_t;

enum class Direction { kLargest, kSmallest };

constexpr RankKey key_of(uint32_t rank, uint32_t index) { return RankKey{rank} << 32 | index; }
constexpr uint32_t rank_part(RankKey key) { return static_cast<uint32_t>(key >> 32); }
constexpr uint32_t index_part(RankKey key) { return static_cast<uint32_t>(key); }

// An unsigned code: the code itself, or its complement within the code's width in the smallest forms.
template <typename Code>
constexpr uint32_t rank_of_code(Code code, Direction direction) {
  return direction == Direction::kLargest ? code : static_cast<Code>(~code);
}

// Float16 bits. Numbers lie in [0x0400, 0xFC00], ordered by value in either direction; a NaN is 0.
inline uint32_t rank_of_half(uint16_t bits, Direction direction) {
  return rank_of_bits(bits, direction == Direction::kLargest ? RankedBits::kHalves : RankedBits::kHalvesSmallest);
}

// Float32 values. Numbers lie in [0x00800000, 0xFF800000], ordered by value; a NaN is 0.
constexpr uint32_t rank_of_float(float value, Direction direction) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return 0;
  const uint32_t largest = (bits >> 31) != 0 ? 0x80000000u - magnitude : 0x80000000u + magnitude;
  return direction == Direction::kLargest ? largest : static_cast<uint32_t>(0x100000000ull - largest);
}

class BestKeys {
 public:
  // `room` must hold n keys, or as many as will be offered if that is fewer.
  BestKeys(std::span<RankKey> room, size_t n) : room_(room.first(std::min(n, room.size()))) {}

  // No element of a lower rank can enter any more. Every rank may, until n have been offered.
  uint32_t lowest_useful_rank() const { return rank_part(floor_); }

  void offer(uint32_t rank, uint32_t index) {
    const RankKey key = key_of(rank, index);
    if (room_.empty()) return;
    if (count_ < room_.size()) {
      room_[count_++] = key;
      if (count_ == room_.size()) {
        std::make_heap(room_.begin(), room_.end(), std::greater<>());
        floor_ = room_[0];
      }
      return;
    }
    if (key < floor_) return;
    replace_lowest(key);
  }

  // The kept keys, best first: n of them, or fewer if fewer were offered.
  std::span<const RankKey> finish() {
    const auto first = room_.begin();
    std::sort(first, first + static_cast<std::ptrdiff_t>(count_), std::greater<>());
    return room_.first(count_);
  }

 private:
  // The kept keys form a heap whose root is the lowest; `key` takes the root's place and sinks to its own.
  void replace_lowest(RankKey key) {
    const size_t size = room_.size();
    size_t at = 0;
    for (size_t child = 1; child < size; child = 2 * at + 1) {
      if (child + 1 < size && room_[child + 1] < room_[child]) ++child;
      if (room_[child] >= key) break;
      room_[at] = room_[child];
      at = child;
    }
    room_[at] = key;
    floor_ = room_[0];
  }

  std::span<RankKey> room_;
  size_t count_ = 0;
  RankKey floor_ = 0;
};

// The room that the n best of a row need.
constexpr size_t room_for(size_t n, size_t depth) { return std::max<size_t>(std::min(n, depth), 1); }

// The elements that lie behind a tensor's storage. A plan sizes its work areas by the smaller of this and what the
// sizes claim, so that sizes no storage backs cannot make it set aside gigabytes; the op refuses them when it runs.
inline size_t stored_items(const Tensor& tensor) {
  return tensor.layout().is_fake() ? 0 : tensor.total_storage_elements();
}
inline size_t stored_min(size_t claimed, const Tensor& tensor) { return std::min(claimed, stored_items(tensor)); }

}  // namespace kivra::topk
