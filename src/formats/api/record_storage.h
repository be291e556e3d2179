// Owns what the API's plain C records point to. A deep copy of such a record is the record plus one of these, and
// destroying the storage releases all of it, however far the copy got.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace vrek {

// An array of an API record. A null pointer gives no elements, whatever the count.
template <typename T>
std::span<const T> arrayOf(const T* elements, size_t count) {
  return {elements, elements ? count : 0};
}

class RecordStorage {
 public:
  RecordStorage() = default;
  // Past the limit it throws std::bad_alloc, as if the memory had run out.
  explicit RecordStorage(size_t byteLimit) : bytesLeft_(byteLimit) {}
  RecordStorage(RecordStorage&&) = default;
  RecordStorage& operator=(RecordStorage&&) = default;

  // Counts towards the limit what the caller copies elsewhere.
  void charge(size_t bytes) {
    if (bytes > bytesLeft_) throw std::bad_alloc();
    bytesLeft_ -= bytes;
  }

  // Zeroed elements; null for a count of 0.
  template <typename T>
  T* allocate(size_t count) {
    if (count == 0) return nullptr;
    charge(count * sizeof(T));
    const auto block = std::make_shared<T[]>(count);
    blocks_.push_back(block);
    return block.get();
  }

  template <typename T>
  T* copy(std::span<const T> elements) {
    T* copied = allocate<T>(elements.size());
    std::ranges::copy(elements, copied);
    return copied;
  }

  // Null stays null.
  const char* copy(const char* text) { return text ? copy(std::span(text, std::strlen(text) + 1)) : nullptr; }

 private:
  std::vector<std::shared_ptr<void>> blocks_;
  size_t bytesLeft_ = SIZE_MAX;
};

}  // namespace vrek
