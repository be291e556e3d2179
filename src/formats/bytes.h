// Bounded access to stored bytes. Offsets and sizes come from outside, so nothing here can wrap or leave its span.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/align.h"
#include "platform/unaligned.h"

namespace vrek {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// A null pointer gives no bytes, whatever the size.
inline Bytes asBytes(const void* data, uint64_t size) { return {static_cast<const uint8_t*>(data), data ? size : 0}; }

constexpr uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

constexpr uint64_t mebibytes(uint64_t count) { return count > UINT64_MAX >> 20 ? UINT64_MAX : count << 20; }

constexpr uint64_t saturatingRoundUp(uint64_t value, uint64_t step) {
  return saturatingAdd(value, (step - value % step) % step);
}

// The part of `bytes` that the range names, if all of it lies inside.
inline std::optional<Bytes> sliceAt(Bytes bytes, uint64_t offset, uint64_t size) {
  if (!kivra::range_fits(offset, size, bytes.size())) return std::nullopt;
  return bytes.subspan(offset, size);
}

// What is left from `offset` on, which may be nothing.
inline Bytes tailAt(Bytes bytes, uint64_t offset) { return offset < bytes.size() ? bytes.subspan(offset) : Bytes(); }

// The value stored at `offset`, at any alignment, if all of it lies inside.
template <typename T>
std::optional<T> loadAt(Bytes bytes, uint64_t offset) {
  if (!kivra::range_fits(offset, sizeof(T), bytes.size())) return std::nullopt;
  return kivra::load_unaligned<T>(bytes.data() + offset);
}

}  // namespace vrek
