// A FlatBuffers buffer from outside, verified before anything reads it.
//
// FlatBuffers reads in place and needs its buffer aligned, which a client's buffer or an archive's entry need not be.
// Such a buffer is read from a copy.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <vector>

#include "formats/bytes.h"

namespace vrek {

template <typename Root>
class VerifiedBuffer {
 public:
  explicit VerifiedBuffer(Bytes stored) : stored_(stored) {
    // Nothing that 32-bit offsets reach lies beyond this limit.
    Bytes readable = stored.first(std::min<size_t>(stored.size(), FLATBUFFERS_MAX_BUFFER_SIZE - 1));
    if (!kivra::is_aligned(readable.data(), alignof(uint64_t))) {
      alignedCopy_.assign(readable.begin(), readable.end());
      readable = alignedCopy_;
    }
    if (flatbuffers::Verifier(readable.data(), readable.size()).VerifyBuffer<Root>()) start_ = readable.data();
  }
  VerifiedBuffer(const VerifiedBuffer&) = delete;

  explicit operator bool() const { return start_ != nullptr; }
  const Root& operator*() const { return *flatbuffers::GetRoot<Root>(start_); }
  const Root* operator->() const { return &**this; }

  Bytes stored() const { return stored_; }

  // The most that a reader should copy out of it. Any number of offsets may lead to one table or string, so a small
  // buffer can stand for a tree that fills the memory; no writer's sharing comes near this.
  size_t copyLimit() const { return 64 * stored_.size() + (1 << 20); }

  uint64_t offsetOf(const uint8_t* inside) const { return inside - start_; }

  // A vector's bytes where the caller keeps them, so that they outlive this object.
  Bytes storedBytes(const flatbuffers::Vector<uint8_t>* vector) const {
    return vector ? stored_.subspan(offsetOf(vector->data()), vector->size()) : Bytes();
  }

 private:
  Bytes stored_;
  std::vector<uint8_t> alignedCopy_;
  const uint8_t* start_ = nullptr;
};

// The length of a vector that may be absent.
template <typename T>
uint32_t lengthOf(const flatbuffers::Vector<T>* vector) {
  return vector ? vector->size() : 0;
}

// The elements of a vector of scalars that may be absent.
template <typename T>
std::span<const T> elementsOf(const flatbuffers::Vector<T>* vector) {
  return {vector ? vector->data() : nullptr, lengthOf(vector)};
}

// A string that may be absent, up to its first zero byte.
inline const char* textOf(const flatbuffers::String* text, const char* otherwise = "") {
  return text ? text->c_str() : otherwise;
}

}  // namespace vrek
