#include "graph/memory/const_extent.h"

#include <cstring>
#include <stdexcept>

#include "platform/log.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr char kSource[] = "const_extent_descriptor";

constexpr uint32_t kMagic = 0x71C43C9B;
constexpr uint32_t kEndMarker = 0xEBBE003E;
constexpr uint32_t kLow24 = 0xFFFFFF;
constexpr uint64_t kUnitBytes = 64;  // of every length and offset
constexpr size_t kRecordWords = 4;
constexpr size_t kMinBytes = 32;
constexpr size_t kTrailerBytes = 48;
constexpr size_t kNameLength = 45;

// The first record of a descriptor.
struct Header {
  uint32_t magic;
  uint32_t length_units : 24;
  uint32_t header_records : 8;
  uint32_t extent_count : 16;
  uint32_t : 16;
  uint32_t pool_count : 24;
  uint32_t : 8;

  uint64_t bytes() const { return length_units * kUnitBytes; }
  size_t table_words() const { return kRecordWords * (size_t{header_records} + extent_count + pool_count); }

  bool table_fits(size_t available_words) const {
    if (extent_count > 0 && pool_count == 0) return false;
    return table_words() <= available_words && table_words() * sizeof(uint32_t) <= bytes();
  }
};
static_assert(sizeof(Header) == kRecordWords * sizeof(uint32_t));

std::optional<Header> header_of(std::span<const std::byte> bytes) {
  if (bytes.size() < sizeof(Header)) return std::nullopt;
  const auto header = load_unaligned<Header>(bytes.data());
  return header.magic == kMagic ? std::optional(header) : std::nullopt;
}

}  // namespace

std::vector<uint32_t> ConstExtentDesc::extract_table(std::span<const std::byte> bytes) {
  const std::optional<Header> header = header_of(bytes);
  if (!header || bytes.size() < kMinBytes || !header->table_fits(bytes.size() / sizeof(uint32_t))) return {};
  std::vector<uint32_t> table(header->table_words());
  if (!table.empty()) std::memcpy(table.data(), bytes.data(), table.size() * sizeof(uint32_t));
  return table;
}

std::optional<ConstExtentDesc> ConstExtentDesc::load_words(std::span<const uint32_t> table) {
  const std::optional<Header> header = header_of(std::as_bytes(table));
  if (!header) return KIVRA_FAIL(std::nullopt, kSource, 38, "CEDesc bad format\n");
  if (header->header_records == 0 || !header->table_fits(table.size())) {
    return KIVRA_FAIL(std::nullopt, kSource, 57, "CEDesc bad sizes\n");
  }

  ConstExtentDesc descriptor;
  const uint32_t extent_count = header->extent_count;
  const uint32_t* record = table.data() + kRecordWords * header->header_records;
  for (uint32_t i = 0; i < extent_count; ++i, record += kRecordWords) {
    descriptor.extents_.push_back({.kind = (record[0] >> 8) & 0xFF, .offset = record[1] * kUnitBytes});
  }

  uint32_t lowest_extent = 1;  // pools are listed in the order of their extents
  for (uint32_t i = 0; i < header->pool_count; ++i, record += kRecordWords) {
    const uint32_t extent_id = record[1] & kLow24;
    if (extent_id < lowest_extent || extent_id > extent_count) {
      return KIVRA_FAIL(std::nullopt, kSource, 72, "CEDesc: bad mempool[%d].extent_id = %u. Expected [%u, %u]\n", i + 1,
                        extent_id, lowest_extent, extent_count);
    }
    lowest_extent = extent_id;
    descriptor.pools_.push_back({.pool_id = record[0] & kLow24,
                                 .extent = descriptor.extents_[extent_id - 1],
                                 .offset = record[2] * kUnitBytes,
                                 .size = record[3] * kUnitBytes});
  }
  return descriptor;
}

std::optional<std::string> const_extent_name(std::span<const std::byte> descriptor) {
  if (descriptor.size() < kTrailerBytes) return std::nullopt;
  if (load_unaligned<uint32_t>(descriptor.last(sizeof kEndMarker).data()) != kEndMarker) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(descriptor.last(kTrailerBytes).data()), kNameLength);
}

std::string name_from_weight_data(std::span<const std::byte> buffer) {
  const std::optional<Header> header = buffer.data() != nullptr ? header_of(buffer) : std::nullopt;
  if (buffer.data() == nullptr) {
    KIVRA_ERROR("deserializer", 700, "nullptr passed to locate_name_offset\n");
  } else if (!header) {
    KIVRA_ERROR("deserializer", 715,
                "buffer in locate_name_offset does not start with CONST_EXTENT_DESC_MAGIC; bad buffer.\n");
  } else if (header->bytes() > buffer.size()) {
    KIVRA_ERROR("deserializer", 722,
                "invalid description length %" PRIu64 ", longer than buffer size %zu; no name extracted\n",
                header->bytes(), buffer.size());
  } else if (std::optional<std::string> name = const_extent_name(buffer.first(header->bytes()))) {
    return *name;
  } else {
    KIVRA_WARNING("deserializer", 727,
                  "No hash present at the end of the descriptor (position %" PRIu64 "); using name <no-hash>\n",
                  header->bytes());
    return "<no-hash>";
  }
  throw std::runtime_error("can't read hash from buffer");
}

}  // namespace kivra
