/*
 * Keeps running counts of ops and run list entries, and at each cut stores them beside the record
 * stream's length and the record writer's totals. A record has to be announced before it is
 * written, so that a cut describes the state in front of it; finish() then turns the cuts into the
 * table.
 */
#include "testing/writer/segment_table_writer.h"

#include <algorithm>

namespace vrek::testing {

SegmentTableWriter::SegmentTableWriter(uint32_t segment_count, const GraphPlan& plan, const RecordWriter& records,
                                       const WordStream& out)
    : segment_count_(segment_count),
      record_count_(plan.unplaced.size() + plan.ops.size()),
      records_(records),
      out_(out) {
  constexpr ListCounts kThreadsOfTheDefaultChip = {1, 4, 1, 0};
  // Only the lists that the plan uses get the chip's thread count; the others keep the default.
  for (const PlannedOp& op : plan.ops) {
    const auto list = static_cast<size_t>(op.options.list);
    threads_[list] = kThreadsOfTheDefaultChip[list];
  }
}

void SegmentTableWriter::count_record(bool may_start_segment) {
  // With 10 records and 4 segments the cuts fall before records 0, 3, 5 and 8. A cut that comes
  // due at an alternative waits for the next record that may start a segment.
  if (may_start_segment && boundaries_.size() <= records_seen_ * segment_count_ / record_count_) add_boundary();
  ++records_seen_;
}

void SegmentTableWriter::before_op(const OpOptions& options) {
  count_record(!options.alternative);
  const auto add_entries = [&](RunList list, uint32_t count, bool idle) {
    // An idle op counts among its list's ops but takes no entry.
    ops_[static_cast<size_t>(list)] += count;
    entries_[static_cast<size_t>(list)] += idle ? 0 : count;
  };
  if (options.preload) add_entries(RunList::kMain, 1, false);
  if (options.exclusive) {
    for (size_t list = 0; list < threads_.size(); ++list)
      add_entries(static_cast<RunList>(list), threads_[list], false);
  } else if (!options.alternative) {
    add_entries(options.list, options.slices, options.idle);
  }
}

Words SegmentTableWriter::finish() {
  constexpr uint32_t kFormat = 0x37C;
  WordStream table;
  // The count goes in before the closing boundary is added, since that one only ends the last
  // segment.
  table.put({kFormat, static_cast<uint32_t>(boundaries_.size()), 0});
  add_boundary();
  for (size_t i = 0; i < boundaries_.size(); ++i) {
    const auto& [stream_offset, totals, ops, entries] = boundaries_[i];
    // The closing boundary has no successor, so it is its own end and its crate length is 0.
    const uint32_t crate_end = boundaries_[std::min(i + 1, boundaries_.size() - 1)].totals.crate_bytes;
    table.put({stream_offset, totals.crate_bytes, crate_end - totals.crate_bytes});
    table.put(Words(ops.begin(), ops.end()));
    table.put(Words(entries.begin(), entries.end()));
    table.put({0, totals.tensors + 1, totals.linked_tables, totals.shared_objects + 1});
  }
  return table.words();
}

}  // namespace vrek::testing
