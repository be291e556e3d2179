// The host can cut the op records of a large graph into segments that are read side by side. The segment table says
// where each starts: in the stream, in the run lists and in the numbering of tensors, block tables and shared objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ops_framework/graph_handle.h"
#include "tensors/serial/load_tables.h"

namespace kivra {

struct runlist_auxdata_seg_desc {
  uint32_t stream_offset;
  // Where the host expects the segment's objects in the crate, and how large; only hints to this runtime.
  uint32_t crate_offset;
  uint32_t crate_size;
  // For each list. There are fewer entries than ops where ops have nothing to do.
  std::array<uint32_t, kListCount> first_op;
  std::array<uint32_t, kListCount> first_entry;
  uint32_t reserved;
  ObjectNumbers first_object;
};
static_assert(sizeof(runlist_auxdata_seg_desc) == 15 * sizeof(uint32_t));

class SegmentTable {
 public:
  // Nothing for a payload of an unknown format, or too short for its segments, or with too few of them.
  static std::optional<SegmentTable> parse(std::span<const uint32_t> payload);

  size_t size() const { return records_.size() - 1; }
  // A segment ends where the next starts, and the last at the sentinel, which is number `size()`.
  const runlist_auxdata_seg_desc& operator[](size_t segment) const { return records_[segment]; }
  const runlist_auxdata_seg_desc& sentinel() const { return records_.back(); }

  // Whether the segments fill the lists from their start and no segment's share of anything overlaps another's.
  bool is_ordered() const;

 private:
  std::vector<runlist_auxdata_seg_desc> records_;
};

}  // namespace kivra
