// Cuts the op records into segments of about equal count, by watching them being written.
#pragma once

#include <array>
#include <vector>

#include "testing/writer/record_writer.h"

namespace vrek::testing {

class SegmentTableWriter {
 public:
  SegmentTableWriter(uint32_t segment_count, const GraphPlan& plan, const RecordWriter& records, const WordStream& out);

  // One of these goes before each record.
  void before_unplaced_op() { count_record(true); }
  void before_op(const OpOptions& options);

  // The payload of the segment table, once the last record has been written.
  Words finish();

 private:
  using ListCounts = std::array<uint32_t, 4>;

  struct Boundary {
    uint32_t stream_offset;
    RecordWriter::Totals totals;
    ListCounts ops;
    ListCounts entries;
  };

  void count_record(bool may_start_segment);
  void add_boundary() { boundaries_.push_back({out_.size_in_bytes(), records_.totals(), ops_, entries_}); }

  const uint32_t segment_count_;
  const size_t record_count_;
  const RecordWriter& records_;
  const WordStream& out_;

  ListCounts threads_ = {1, 0, 0, 0};  // An exclusive op takes an entry for each.
  size_t records_seen_ = 0;
  ListCounts ops_ = {};
  ListCounts entries_ = {};
  std::vector<Boundary> boundaries_;
};

}  // namespace vrek::testing
