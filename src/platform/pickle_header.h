// The header of a serialized graph, or "pickle".
//
// Word 0 is the magic. Word 1 holds the content type in its high half and the header's length in words in its low
// half. Sections follow, each opened by a word of a 16-bit tag over its length in words, that word included: an
// optional Id, then Sz with the graph's sizes, then Vr with the version of the tool that wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivra {

constexpr uint32_t kPickleMagic = 0x7309F72B;
constexpr uint32_t kBarrelMagic = 0x3790FA5C;

constexpr uint16_t kIdSectionTag = 0x6449;
constexpr uint16_t kSizeSectionTag = 0x7A53;
constexpr uint16_t kVersionSectionTag = 0x7256;
constexpr uint16_t kContentSectionTag = 0x6354;

constexpr uint32_t kGraphContentType = 1;

struct PickleHeader {
  uint32_t content_type = 0;
  uint32_t header_words = 0;  // The stream goes on after this many words.

  // The words of the Sz section, in order. The last two are 0 when it is too short for them.
  uint32_t constants_offset_words = 0;  // Where the graph ends and appended constants begin.
  uint32_t vtcm_units = 0;              // Of 256 bytes.
  uint32_t reserved = 0;
  uint32_t min_architecture = 0;
  uint32_t constants_units = 0;  // Of 64 bytes.
  uint32_t crate_units = 0;      // Of 16 bytes.

  std::string version;  // At most 64 characters.

  uint64_t header_bytes() const { return uint64_t{header_words} * 4; }
  uint64_t constants_offset() const { return uint64_t{constants_offset_words} * 4; }
  uint64_t vtcm_bytes() const { return uint64_t{vtcm_units} * 256; }
  uint64_t constants_bytes() const { return uint64_t{constants_units} * 64; }
};

// The results of read_pickle_header.
constexpr int kHeaderOk = 0;
constexpr int kHeaderBadStart = -1;
constexpr int kHeaderBadIdSection = -2;
constexpr int kHeaderBadSizeSection = -3;
constexpr int kHeaderBadVersionSection = -4;

// Reads the header at the start of a pickle or a barrel. Like every read past the end of a stream, a header that is
// cut short logs an error and throws std::length_error.
int read_pickle_header(std::span<const uint8_t> data, PickleHeader& header);

// The results of pickle_payload_size.
constexpr int kPayloadOk = 0;
constexpr int kPayloadNoConstantsSize = 1;
constexpr int kPayloadNoSizeSection = 2;
constexpr int kPayloadNotAPickle = 3;
constexpr int kPayloadHeaderTooShort = 4;

// Measures a pickle by its Sz section, wherever in the header that lies: the bytes of the graph, which are known for
// kPayloadNoConstantsSize too, and of the constants appended to it.
int pickle_payload_size(std::span<const uint8_t> pickle, uint64_t& graph_bytes, uint64_t& constants_bytes);

// For callers that hold their data as std::byte.
inline std::span<const uint8_t> as_octets(std::span<const std::byte> data) {
  return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

// Whether the data holds a first word and it is `magic`.
bool starts_with_magic(std::span<const uint8_t> data, uint32_t magic);

// The content, without the opening word, of the first section with the tag in the header of a pickle or a barrel.
// Nothing when the data is below 32 bytes, or the header ends or turns malformed before it.
std::optional<std::span<const uint8_t>> find_header_section(std::span<const uint8_t> data, uint16_t tag);

}  // namespace kivra
