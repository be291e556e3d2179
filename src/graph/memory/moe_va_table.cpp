/*
 * Turns a flat run of words into a table that finds a demand-paged pool by its id or by expert and
 * slot. The payload is a blob count, that many blob records, and entry records up to the end. The
 * sizes are checked before a record is read, and the blobs are loaded first because add_entry
 * checks blob indexes against them. Both lookups go through maps of positions in one entry list,
 * which parse alone fills.
 */
#include "graph/memory/moe_va_table.h"

#include <algorithm>
#include <limits>

#include "platform/log.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr char kSource[] = "moe_va_table";
constexpr uint32_t kBlobKind = 1;

// Packed to 52 bytes, the 13 words of a record; the 64-bit fields would otherwise pad it to 56.
struct [[gnu::packed]] StoredEntry {
  uint64_t offset;
  uint32_t expert;
  uint32_t slot;
  uint64_t size;
  uint64_t expert_data[2];
  uint32_t pool_id;
  uint32_t kind;
  uint32_t blob_index;
};
static_assert(sizeof(StoredEntry) == sizeof(MoeVaTable::Blob));

// Expert 2 and slot 5 give 0x00020005, so two different pairs never share a key.
uint32_t key_of(uint16_t expert, uint16_t slot) { return uint32_t{expert} << 16 | slot; }

}  // namespace

std::optional<MoeVaTable> MoeVaTable::parse(std::span<const uint32_t> payload) {
  if (payload.empty()) {
    return KIVRA_FAIL(std::nullopt, kSource, 49, "MoeVaTableRuntime: empty payload (missing num_blobs prefix word)\n");
  }
  const uint32_t blob_count = payload[0];
  std::span<const uint32_t> records = payload.subspan(1);
  if (records.size() < blob_count * kRecordWords) {
    return KIVRA_FAIL(std::nullopt, kSource, 57,
                      "MoeVaTableRuntime: payload too small for blob-table (num_blobs=%u, size=%zu)\n", blob_count,
                      payload.size());
  }
  // The blob table takes whole records, so this remainder is that of the entries alone.
  if (records.size() % kRecordWords != 0) {
    return KIVRA_FAIL(std::nullopt, kSource, 62, "MoeVaTableRuntime: entry region (%zu words) not a multiple of %zu\n",
                      records.size() - blob_count * kRecordWords, kRecordWords);
  }

  MoeVaTable table;
  for (; table.blobs_.size() < blob_count; records = records.subspan(kRecordWords)) {
    table.blobs_.push_back(load_unaligned<Blob>(records.data()));
  }
  for (; !records.empty(); records = records.subspan(kRecordWords)) {
    if (!table.add_entry(records)) return std::nullopt;
  }
  return table;
}

bool MoeVaTable::add_entry(std::span<const uint32_t> record) {
  const auto stored = load_unaligned<StoredEntry>(record.data());
  // Blob indexes count from 1. In entries of another kind the stored index is not checked, and 0
  // replaces it.
  const bool has_blob = stored.kind == kBlobKind;
  if (has_blob && (stored.blob_index == 0 || stored.blob_index > blobs_.size())) {
    return KIVRA_FAIL(false, kSource, 97, "MoeVaTableRuntime: pool_id=%u has bad blob table_idx=%u (num_blobs=%zu)\n",
                      stored.pool_id, stored.blob_index, blobs_.size());
  }
  const Entry entry = {.offset = stored.offset,
                       .size = stored.size,
                       .expert_data = {stored.expert_data[0], stored.expert_data[1]},
                       .pool_id = stored.pool_id,
                       .blob_index = has_blob ? stored.blob_index : 0};
  // Runs before the push, while the list's size is still the new entry's position. A key that is
  // already there keeps its first entry.
  by_pool_.emplace(entry.pool_id, entries_.size());
  by_key_.emplace(key_of(static_cast<uint16_t>(stored.expert), static_cast<uint16_t>(stored.slot)), entries_.size());
  entries_.push_back(entry);

  const uint64_t end = entry.offset + entry.size;
  // A sum that wraps comes out below the offset. The maximum then stands for good, so no buffer is
  // large enough and the replay leaves the demand-paged buffer unused.
  required_ = end < entry.offset ? std::numeric_limits<uint64_t>::max() : std::max(required_, end);
  return true;
}

MoeVaTable::Entry* MoeVaTable::find_pool_entry(uint32_t pool_id) {
  const auto found = by_pool_.find(pool_id);
  return found == by_pool_.end() ? nullptr : &entries_[found->second];
}

const MoeVaTable::Entry* MoeVaTable::find_entry(uint16_t expert, uint16_t slot) const {
  const auto found = by_key_.find(key_of(expert, slot));
  return found == by_key_.end() ? nullptr : &entries_[found->second];
}

}  // namespace kivra
