// Key managers issue the integers that name objects: keys that came back first, then fresh ones from 1 upwards. 0 is
// never a key. They do not lock; their owner does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "platform/api_log.h"

namespace vrek {

// Reuses the smallest returned key. Its keys leave the highest `kReservedBits` bits clear.
template <typename Key, int kReservedBits = 0>
class RecyclingKeyManager {
 public:
  static constexpr Key kLargestKey = std::numeric_limits<Key>::max() >> kReservedBits;

  // 0 when none is left.
  Key acquireKey() {
    if (!recycledKeys_.empty()) return recycledKeys_.extract(recycledKeys_.begin()).value();
    if (nextKey_ > kLargestKey) {
      API_ERROR("BoundedRecyclingKeyManager: m_nextKey exceeds usable key space due to reserved bits.\n");
      return 0;
    }
    return nextKey_++;
  }

  void releaseKey(Key key) { recycledKeys_.insert(key); }

  // Takes a key that was chosen elsewhere out of circulation, along with all fresh keys below it.
  void reserveKey(Key key) {
    recycledKeys_.erase(key);
    if (key >= nextKey_) nextKey_ = key + 1;
  }

  void reset() { *this = {}; }

 private:
  std::set<Key> recycledKeys_;
  Key nextKey_ = 1;
};

// The top byte of a handle is kept for a tag of its kind. Every registry's tag is 0.
template <typename Key>
using BoundedRecyclingKeyManager = RecyclingKeyManager<Key, 8>;

// Reuses the key that was returned last, and allocates nothing while no more than `depth` keys are back.
template <typename Key>
class StaticRecyclingKeyManager {
 public:
  StaticRecyclingKeyManager() = default;
  explicit StaticRecyclingKeyManager(uint32_t depth) : depth_(depth) { recycledKeys_.reserve(depth); }

  Key acquireKey() {
    if (recycledKeys_.empty()) return nextKey_++;
    const Key key = recycledKeys_.back();
    recycledKeys_.pop_back();
    return key;
  }

  void releaseKey(Key key) {
    if (depth_ != 0 && recycledKeys_.size() > depth_) {
      API_WARNING("StaticRecyclingKeyManager depth exceeded. Dynamic memory being allocated.\n");
    }
    recycledKeys_.push_back(key);
  }

  std::vector<Key> keysInUse() const {
    std::vector<Key> keys;
    for (Key key = 1; key < nextKey_; ++key) {
      if (std::ranges::find(recycledKeys_, key) == recycledKeys_.end()) keys.push_back(key);
    }
    return keys;
  }

 private:
  std::vector<Key> recycledKeys_;
  Key nextKey_ = 1;
  uint32_t depth_ = 0;
};

}  // namespace vrek
