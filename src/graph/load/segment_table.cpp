/*
 * Copies the segment records out of a payload of words and checks that they ascend. `parse` only
 * ensures that the format is known and the records are all there; their order is left to
 * `is_ordered`.
 */
#include "graph/load/segment_table.h"

#include <algorithm>
#include <functional>

#include "platform/unaligned.h"

namespace kivra {
namespace {

using Record = runlist_auxdata_seg_desc;

constexpr uint32_t kFormat = 0x37C;
constexpr uint32_t kFormatVariantBit = 0x1000;
constexpr size_t kHeaderWords = 3;
constexpr size_t kRecordWords = sizeof(Record) / sizeof(uint32_t);
constexpr size_t kMinSegments = 8;

// Offsets in the stream must grow strictly, so no segment is empty there, while the other numbers
// may stay equal where a segment adds nothing.
bool precedes(const Record& a, const Record& b) {
  return a.stream_offset < b.stream_offset && std::ranges::equal(a.first_op, b.first_op, std::less_equal()) &&
         std::ranges::equal(a.first_entry, b.first_entry, std::less_equal()) &&
         a.first_object.tensor <= b.first_object.tensor && a.first_object.blocktable <= b.first_object.blocktable &&
         a.first_object.shared_object <= b.first_object.shared_object;
}

}  // namespace

std::optional<SegmentTable> SegmentTable::parse(std::span<const uint32_t> payload) {
  if (payload.size() < kHeaderWords || (payload[0] & ~kFormatVariantBit) != kFormat) return std::nullopt;
  const size_t count = payload[1] & 0xFFFF;
  // One record more than `count` is needed, for the sentinel: 8 segments take 3 + 15 * 9 = 138
  // words.
  if (count < kMinSegments || payload.size() < kHeaderWords + kRecordWords * (count + 1)) return std::nullopt;

  SegmentTable table;
  for (size_t i = 0; i <= count; ++i) {
    table.records_.push_back(load_unaligned<Record>(&payload[kHeaderWords + kRecordWords * i]));
  }
  return table;
}

bool SegmentTable::is_ordered() const {
  // `precedes` is transitive, so comparing neighbours, the sentinel included, covers all pairs.
  return records_.front().first_op == decltype(Record::first_op){} &&
         std::ranges::adjacent_find(records_, std::not_fn(precedes)) == records_.end();
}

}  // namespace kivra
