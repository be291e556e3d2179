// The most recent records of some kind. Once it is full, a new record takes the place of the oldest. It locks nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace kivra {

template <typename Record>
class RecordRing {
 public:
  explicit RecordRing(size_t capacity) : slots_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }

  void push(const Record& record) {
    slots_[(oldest_ + size_) % capacity()] = record;
    if (size_ < capacity()) {
      ++size_;
    } else {
      oldest_ = (oldest_ + 1) % capacity();
    }
  }

  // The ring must not be empty.
  Record& newest() { return slots_[(oldest_ + size_ - 1) % capacity()]; }

  // Oldest first, for as many as fit.
  void copy_to(std::span<Record> out) const {
    for (size_t i = 0; i < std::min(size_, out.size()); ++i) out[i] = slots_[(oldest_ + i) % capacity()];
  }

  void clear() { oldest_ = size_ = 0; }

  // Forgets the `count` oldest, or all where there are fewer.
  void drop_oldest(size_t count) {
    count = std::min(count, size_);
    oldest_ = size_ == count ? 0 : (oldest_ + count) % capacity();
    size_ -= count;
  }

  // Keeps the records, and never shrinks.
  void reserve(size_t new_capacity) {
    if (new_capacity <= capacity()) return;
    std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(oldest_), slots_.end());
    oldest_ = 0;
    slots_.resize(new_capacity);
  }

 private:
  std::vector<Record> slots_;
  size_t oldest_ = 0;
  size_t size_ = 0;
};

}  // namespace kivra
