/*
 * Turns a barrel's multi-core record into a list of typed entries. The record is a stream of
 * 32-bit words: a header that holds the entry count, then the entries, each opened by a token
 * whose low byte is a letter that selects the variant's alternative. Parsing stops at the first
 * bad token, and both a bad token and a stream that throws `std::length_error` come out as
 * BadSerializedData.
 */
#include "graph/multicore/mc_metadata.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/barrel.h"
#include "platform/log.h"
#include "platform/pickle_header.h"
#include "tensors/serial/word_stream.h"

namespace kivra {
namespace {

constexpr const char* kSource = "mc_metadata";

constexpr uint32_t kBarrelRecordId = 0xFFFFF0;
constexpr uint32_t kHeaderToken = 0x83AF;   // above a count of 16 bits
constexpr uint32_t kEntryToken = 0xA798EC;  // above a letter

std::optional<McEntry> read_entry(WordStream& stream) {
  const uint32_t token = stream.read_u32();
  if (token >> 8 != kEntryToken) {
    return KIVRA_FAIL(std::nullopt, kSource, 79, "bad ID token for multi-core metadata:  0x%08x\n", token);
  }
  // These two words open an entry of whatever kind. With the token, 'O' and 'B' take 3 words, 'M'
  // and 'D' 4 and 'S' 6, so after an unknown letter the next entry cannot be found.
  const auto [vxu, mcid] = stream.read_words<2>();
  switch (const uint32_t letter = token & 0xFF) {
    case 'M':
      return MasterEntry{vxu, mcid, stream.read_u32()};
    case 'S':
      // Braces evaluate their elements from left to right, which ties the three reads to the
      // stream's order.
      return SlaveEntry{vxu, mcid, static_cast<uint8_t>(stream.read_u32()), stream.read_u32(), stream.read_u32()};
    case 'D':
      return DoorbellEntry{vxu, mcid, stream.read_u32()};
    case 'O':
      return OpTraceEntry{vxu, mcid};
    case 'B':
      return SharedBufEntry{vxu, mcid};
    default:
      return KIVRA_FAIL(std::nullopt, kSource, 112, "unknown metadata config tag: %u\n", letter);
  }
}

GraphStatus deserialize_mc_metadata(McMetadata& entries, WordStream& stream) {
  const uint32_t header = stream.read_u32();
  if (header >> 16 != kHeaderToken) {
    return KIVRA_FAIL(GraphStatus::BadSerializedData, kSource, 68,
                      "bad starting token for multi-core metadata:  0x%08x\n", header);
  }
  entries.clear();
  // A header of 0x83AF0003 announces three entries. On failure, `entries` keeps those read before
  // the bad one.
  for (uint32_t left = header & 0xFFFF; left != 0; --left) {
    const std::optional<McEntry> entry = read_entry(stream);
    if (!entry) return GraphStatus::BadSerializedData;
    entries.push_back(*entry);
  }
  return GraphStatus::Ok;
}

}  // namespace

GraphStatus load_mc_metadata_from_buffer(McMetadata& entries, std::span<const std::byte> record) {
  WordStream stream(record);
  try {
    return deserialize_mc_metadata(entries, stream);
  } catch (const std::length_error&) {
    return GraphStatus::BadSerializedData;
  }
}

std::span<const std::byte> barrel_get_mc_metadata(std::span<const std::byte> barrel) {
  return std::as_bytes(barrel_get_record(as_octets(barrel), kBarrelRecordId));
}

size_t count_optrace_entries(const McMetadata& entries) {
  return static_cast<size_t>(
      std::ranges::count_if(entries, [](const McEntry& entry) { return std::holds_alternative<OpTraceEntry>(entry); }));
}

}  // namespace kivra
