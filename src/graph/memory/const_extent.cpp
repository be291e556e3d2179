/*
 * Turns the descriptor at the head of a weight block into extents and pools, and reads the name in
 * its trailer. `extract_table` copies the words out of raw bytes, and `load_words` checks and
 * decodes such words. An invalid table gives an empty result, whereas an unreadable name throws.
 */
#include "graph/memory/const_extent.h"

#include <cstring>
#include <stdexcept>

#include "platform/log.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr char kSource[] = "const_extent_descriptor";

constexpr uint32_t kLow24 = 0xFFFFFF;
constexpr size_t kMinBytes = 32;

}  // namespace

std::vector<uint32_t> ConstExtentDesc::extract_table(std::span<const std::byte> bytes) {
  const std::optional<ExtentHeader> header = ExtentHeader::of(bytes);
  if (!header || bytes.size() < kMinBytes || !header->table_fits(bytes.size() / sizeof(uint32_t))) return {};
  // Copying into words gives the table proper alignment, whatever the address of `bytes`.
  std::vector<uint32_t> table(header->table_words());
  if (!table.empty()) std::memcpy(table.data(), bytes.data(), table.size() * sizeof(uint32_t));
  return table;
}

std::optional<ConstExtentDesc> ConstExtentDesc::load_words(std::span<const uint32_t> table) {
  const std::optional<ExtentHeader> header = ExtentHeader::of(std::as_bytes(table));
  if (!header) return KIVRA_FAIL(std::nullopt, kSource, 38, "CEDesc bad format\n");
  if (header->header_records == 0 || !header->table_fits(table.size())) {
    return KIVRA_FAIL(std::nullopt, kSource, 57, "CEDesc bad sizes\n");
  }

  ConstExtentDesc descriptor;
  const uint32_t extent_count = header->extent_count;
  // The extent records follow the header records, and the pool records follow those, so both loops
  // advance the same pointer. The size check above keeps it within the table.
  const uint32_t* record = table.data() + kExtentRecordWords * header->header_records;
  for (uint32_t i = 0; i < extent_count; ++i, record += kExtentRecordWords) {
    const auto extent = load_unaligned<ExtentRecord>(record);
    descriptor.extents_.push_back({.kind = extent.kind, .offset = extent.offset_units * kExtentUnitBytes});
  }

  uint32_t lowest_extent = 1;  // pools are listed in the order of their extents
  for (uint32_t i = 0; i < header->pool_count; ++i, record += kExtentRecordWords) {
    // Extent ids count from 1, and the upper 8 bits of the word are ignored.
    const uint32_t extent_id = record[1] & kLow24;
    // With 2 extents, pools in extents 1, 1, 2 pass, but 1, 2, 1 fails at the third, when the
    // lowest allowed is already 2. Id 0 always fails, which keeps the index `extent_id - 1` below
    // from wrapping.
    if (extent_id < lowest_extent || extent_id > extent_count) {
      return KIVRA_FAIL(std::nullopt, kSource, 72, "CEDesc: bad mempool[%d].extent_id = %u. Expected [%u, %u]\n", i + 1,
                        extent_id, lowest_extent, extent_count);
    }
    lowest_extent = extent_id;
    descriptor.pools_.push_back({.pool_id = record[0] & kLow24,
                                 .extent = descriptor.extents_[extent_id - 1],
                                 .offset = record[2] * kExtentUnitBytes,
                                 .size = record[3] * kExtentUnitBytes});
  }
  return descriptor;
}

std::string name_from_weight_data(std::span<const std::byte> buffer) {
  // A null buffer is never parsed; it gets its own message in the first branch.
  const std::optional<ExtentHeader> header = buffer.data() != nullptr ? ExtentHeader::of(buffer) : std::nullopt;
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
    // A missing name is no error: the placeholder is returned, while the three cases above only
    // log and go on to the throw.
    KIVRA_WARNING("deserializer", 727,
                  "No hash present at the end of the descriptor (position %" PRIu64 "); using name <no-hash>\n",
                  header->bytes());
    return "<no-hash>";
  }
  throw std::runtime_error("can't read hash from buffer");
}

}  // namespace kivra
