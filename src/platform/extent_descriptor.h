// The descriptor that opens every buffer of weights: header records, extent records, pool records, and a trailer that
// names the buffer. The graph's loader places pools by it, and the backend decides by it how to map the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/unaligned.h"

namespace kivra {

inline constexpr uint64_t kExtentUnitBytes = 64;  // of every length and offset
inline constexpr size_t kExtentRecordWords = 4;
inline constexpr size_t kExtentNameLength = 45;

struct ExtentHeader {
  static constexpr uint32_t kMagic = 0x71C43C9B;

  uint32_t magic;
  uint32_t length_units : 24;
  uint32_t header_records : 8;
  uint32_t extent_count : 16;
  uint32_t : 16;
  uint32_t pool_count : 24;
  uint32_t : 8;

  static std::optional<ExtentHeader> of(std::span<const std::byte> bytes) {
    if (bytes.size() < sizeof(ExtentHeader)) return std::nullopt;
    const auto header = load_unaligned<ExtentHeader>(bytes.data());
    return header.magic == kMagic ? std::optional(header) : std::nullopt;
  }

  uint64_t bytes() const { return length_units * kExtentUnitBytes; }
  size_t table_words() const { return kExtentRecordWords * (size_t{header_records} + extent_count + pool_count); }

  bool table_fits(size_t available_words) const {
    if (extent_count > 0 && pool_count == 0) return false;
    return table_words() <= available_words && table_words() * sizeof(uint32_t) <= bytes();
  }
};

struct ExtentRecord {
  uint8_t alignment_exponent;
  uint8_t kind;
  uint32_t offset_units;
  uint32_t size_units;
  uint32_t unused;
};

static_assert(sizeof(ExtentHeader) == kExtentRecordWords * sizeof(uint32_t));
static_assert(sizeof(ExtentRecord) == sizeof(ExtentHeader));

// The name in the trailer of a whole descriptor, if it has one. Its last character is the end marker's first byte.
inline std::optional<std::string> const_extent_name(std::span<const std::byte> descriptor) {
  constexpr uint32_t kEndMarker = 0xEBBE003E;
  constexpr size_t kTrailerBytes = 48;
  if (descriptor.size() < kTrailerBytes) return std::nullopt;
  if (load_unaligned<uint32_t>(descriptor.last(sizeof kEndMarker).data()) != kEndMarker) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(descriptor.last(kTrailerBytes).data()), kExtentNameLength);
}

}  // namespace kivra
