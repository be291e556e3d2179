#include "testing/writer/segment_table_writer.h"

#include <algorithm>

namespace vrek::testing {

void SegmentTableWriter::count_record(bool may_start_segment) {
  if (may_start_segment && boundaries_.size() <= records_seen_ * segment_count_ / record_count_) add_boundary();
  ++records_seen_;
}

void SegmentTableWriter::before_op(const OpOptions& options) {
  count_record(!options.alternative);
  const auto add_entries = [&](RunList list, uint32_t count, bool idle) {
    ops_[static_cast<size_t>(list)] += count;
    entries_[static_cast<size_t>(list)] += idle ? 0 : count;
  };
  if (options.preload) add_entries(RunList::kMain, 1, false);
  if (!options.alternative) add_entries(options.list, options.slices, options.idle);
}

Words SegmentTableWriter::finish() {
  constexpr uint32_t kFormat = 0x37C;
  WordStream table;
  table.put({kFormat, static_cast<uint32_t>(boundaries_.size()), 0});
  add_boundary();
  for (size_t i = 0; i < boundaries_.size(); ++i) {
    const auto& [stream_offset, totals, ops, entries] = boundaries_[i];
    const uint32_t crate_end = boundaries_[std::min(i + 1, boundaries_.size() - 1)].totals.crate_bytes;
    table.put({stream_offset, totals.crate_bytes, crate_end - totals.crate_bytes});
    table.put(Words(ops.begin(), ops.end()));
    table.put(Words(entries.begin(), entries.end()));
    table.put({0, totals.tensors + 1, totals.linked_tables, totals.shared_objects + 1});
  }
  return table.words();
}

}  // namespace vrek::testing
