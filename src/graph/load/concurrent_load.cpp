#include "graph/load/concurrent_load.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "graph/graph.h"
#include "graph/load/segment_scheduler.h"
#include "graph/runtime_ops/slice_dispatch_op.h"
#include "platform/log.h"
#include "platform/units.h"
#include "tensors/serial/deserializer.h"

namespace kivra {
namespace {

constexpr char kSource[] = "deser_concurrent";

class Segment {
 public:
  Segment(RunListContext& context, const Deserializer& main, const SegmentTable& table, size_t index,
          std::span<const std::byte> records)
      : context_(context),
        lists_(context.graph.executor().run_lists()),
        index_(index),
        first_(table[index]),
        next_(table[index + 1]),
        reader_(main, records, {first_.first_object, next_.first_object}, crate_) {}

  GraphStatus run(SegmentStage stage) try {
    if (stage == SegmentStage::Deserialize) return deserialize();
    return stage == SegmentStage::FixUp ? fix_up() : compile();
  } catch (const std::exception& failure) {
    KIVRA_ERROR("graph", 4205, "runtime error detected during deserialize Graph with %s\n", failure.what());
    reader_.fail("Exception in concurrent deserialize.");
    return report_error();
  }

  Crate& crate() { return crate_; }

 private:
  size_t op_count(size_t list) const { return next_.first_op[list] - first_.first_op[list]; }

  GraphStatus report_error() const {
    return KIVRA_FAIL(GraphStatus::Failed, "graph", 4216, "Segment %zu error : %s\n", index_, reader_.error());
  }

  GraphStatus deserialize() {
    RunListReader::Room room;
    for (size_t list = 0; list < kListCount; ++list) {
      room[list] = std::span(lists_[kAllLists[list]].ops).subspan(first_.first_op[list], op_count(list));
    }
    RunListReader records(context_, reader_, room);
    while (reader_.words_left() != 0) {
      records.read_record(RunListReader::Placement::PlacedUnlessConst);
      if (reader_.error() != nullptr) return report_error();
    }
    records.finish();

    for (size_t list = 0; list < kListCount; ++list) {
      const size_t placed = records.placed(kAllLists[list]);
      KIVRA_DEBUG("graph", 3221, "runlist %zu size %zu\n", list, placed);
      if (placed == room[list].size()) continue;
      KIVRA_ERROR("graph", 3575, "Segment of runlist %zu did not fill: %p, expected %p\n", list,
                  room[list].data() + placed, room[list].data() + room[list].size());
      throw std::runtime_error("runlist fill");
    }
    KIVRA_DEBUG("graph", 4212, "Segment %zu crate length: predicted=%u, actual=%zu\n", index_, first_.crate_size,
                crate_.bytes_used());
    return GraphStatus::Ok;
  }

  GraphStatus fix_up() {
    if (reader_.apply_segment_fixups()) return GraphStatus::Ok;
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 471, "failed in apply_segment_fixups, segment %zu\n", index_);
  }

  // The table predicts how many of the segment's ops have nothing to do.
  GraphStatus compile() {
    for (size_t list = 0; list < kListCount; ++list) {
      const size_t entries = next_.first_entry[list] - first_.first_entry[list];
      if (entries > op_count(list)) {
        return KIVRA_FAIL(GraphStatus::Failed, kSource, 498, "Bad op/execlist sizes, seg %zu list %zu\n", index_, list);
      }
      const size_t kept = op_count(list) - lists_.compile(kAllLists[list], first_.first_op[list], next_.first_op[list]);
      if (kept < entries) {
        return KIVRA_FAIL(GraphStatus::Failed, kSource, 512, "too many ops dropped in segment %zu\n", index_);
      }
      if (kept > entries) KIVRA_ERROR(kSource, 527, "Mismatch in dropped ops, segment %zu\n", index_);
    }
    return GraphStatus::Ok;
  }

  RunListContext& context_;
  RunLists& lists_;
  size_t index_;
  const runlist_auxdata_seg_desc& first_;
  const runlist_auxdata_seg_desc& next_;
  Crate crate_;
  Deserz reader_;
};

// The segments must number their objects on from those that the main reader has read.
void check_table(const SegmentTable& table, const Deserializer& reader) {
  const ObjectNumbers& first = table[0].first_object;
  const bool continues = first.tensor == reader.tables().tensors.size() + 1 &&
                         first.shared_object == reader.tables().shared_objects.size() + 1;
  const size_t most_ops = reader.words_left() * SliceDispatchOp::kMaxSlices;
  if (!table.is_ordered() || !continues || std::ranges::max(table.sentinel().first_op) > most_ops) {
    throw deser_error("bad segment table");
  }
}

// The option is a number of threads, or 0 or 1 for the default; its negative asks for the debugging order.
size_t thread_count(int32_t option, size_t segment_count) {
  const size_t units = get_sorvik_units();
  const size_t by_default = units == 0 ? 1 : units + 2;
  return std::min<size_t>(option == 0 || option == 1 ? by_default : std::abs(int64_t{option}), segment_count);
}

}  // namespace

GraphStatus do_multiseg_deser(RunListContext& context, Deserializer& reader, const SegmentTable& table) {
  check_table(table, reader);
  reader.resize_object_tables(table.sentinel().first_object);
  RunLists& lists = context.graph.executor().run_lists();
  for (size_t list = 0; list < kListCount; ++list) lists[kAllLists[list]].ops.resize(table.sentinel().first_op[list]);
  lists.compile_init();

  const auto base = static_cast<uint32_t>(reader.position());
  const auto records_of = [&](size_t i) {
    const uint32_t origin = table[0].stream_offset;
    return reader.get_forward_span(base, table[i].stream_offset - origin, table[i + 1].stream_offset - origin);
  };
  std::deque<Segment> segments;
  for (size_t i = 0; i < table.size(); ++i) segments.emplace_back(context, reader, table, i, records_of(i));

  const int32_t option = context.graph.options().concurrent_deserialize_enable;
  const size_t threads = thread_count(option, table.size());
  KIVRA_INFO(kSource, 332, "Running concurrent deserialization with %zu threads\n\n", threads);
  const auto run_segments = option < 0 ? run_segments_serially : run_segments_on_threads;
  const GraphStatus status =
      run_segments(table.size(), threads, [&](SegmentStage stage, size_t i) { return segments[i].run(stage); });

  for (Segment& segment : segments) context.graph.crate().adopt(segment.crate());
  reader.skip_to_after_span(records_of(table.size() - 1));
  return status;
}

}  // namespace kivra
