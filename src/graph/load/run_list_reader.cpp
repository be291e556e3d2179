/*
 * Turns each record into entries of the run lists. The control word is read first, then the op
 * record, and the op is wrapped as the attributes ask before it is appended to the room of its
 * list. Between records a reader keeps its fill counts and a switch that still lacks alternatives,
 * so records must come in order and `finish` belongs after the last. The count of exclusive ops is
 * shared with the other readers of the load.
 */
#include "graph/load/run_list_reader.h"

#include <stdexcept>
#include <string_view>

#include "graph/graph.h"
#include "graph/runtime_ops/chunk_preload_op.h"
#include "graph/runtime_ops/slice_dispatch_op.h"
#include "ops_framework/predicated_op.h"
#include "tensors/serial/deserz.h"

namespace kivra {
namespace {

// The control word.
constexpr uint32_t kPreloadFirst = 1u << 31;
constexpr uint32_t kHasAttributes = 1u << 30;

// An attribute word.
constexpr uint32_t kMoreAttributes = 1u << 31;
// Below the top bit, seven bits give the type and 24 the value. 0x81000004 is type 1, Slices, with
// the value 4, and another attribute word follows.
constexpr uint32_t kAttributeTypeShift = 24;
constexpr uint32_t kAttributeTypeMask = 0x7F;
constexpr uint32_t kAttributeValueMask = 0xFFFFFF;
enum class AttributeType : uint32_t { Slices = 1, Predicate = 2, Switch = 3 };

constexpr char kBadAttribute[] = "bad extended attribute encoding";
constexpr std::string_view kPersistentOpPrefix = "modified_placeholder";

}  // namespace

void RunListReader::read_record(Placement placement) {
  const Attributes attributes = read_control_word();
  if (reader_.error() != nullptr) return;
  const OpRecord record = read_op_record(reader_);
  if (reader_.error() != nullptr) return;

  if (std::string_view(record.class_name).starts_with(kPersistentOpPrefix)) {
    // The fill throws on output blocks without an address, so it is left for after the fixups. The
    // record is captured by copy because this one ends with the call; the persistent state is
    // captured by reference and must still exist then.
    reader_.after_fixups(
        [&state = context_.persistent_state, record] { state.init_persistent_op_data(*record.op, record.extra.id); });
  }
  // A switch may not begin inside another, so `finish` throws if one is open. The record that
  // carries the switch is also its first alternative and goes on to `add_alternative` below.
  if (attributes.switched != nullptr) {
    finish();
    open_switch_ = {attributes, record};
  }
  if (open_switch_) {
    add_alternative(*record.op);
  } else if (placement == Placement::Placed || (placement == Placement::PlacedUnlessConst && !record.op->is_const())) {
    place(record, attributes);
  }
}

void RunListReader::finish() const {
  if (open_switch_) throw deser_error("bad SwitchedOp");
}

RunListReader::Attributes RunListReader::read_control_word() {
  // The word is read even where it means nothing, so that the reader stands at the op record.
  const uint32_t control = reader_.read_u32();
  Attributes attributes;
  if (!context_.has_attributes) return attributes;
  // Appended at once, and so ahead of this record's op in the main list.
  if (control & kPreloadFirst) append(ListType::Main, {.op = reader_.emplace<ChunkPreloadOp>()});
  if ((control & kHasAttributes) && !read_attributes(attributes)) reader_.fail(kBadAttribute);
  return attributes;
}

bool RunListReader::read_attributes(Attributes& attributes) {
  uint32_t word = reader_.read_u32();
  while (true) {
    const auto type = static_cast<AttributeType>(word >> kAttributeTypeShift & kAttributeTypeMask);
    if (type == AttributeType::Switch) {
      SwitchedOpConfig config;
      // The switch takes further words for its configuration. `load` answers the next attribute
      // word, where zero means that there is none.
      word = config.load(reader_, word);
      attributes.switched = reader_.emplace<SwitchedOp>(reader_, config, context_.graph.allocator().control_pool());
      if (word == 0) return true;
      continue;
    }
    if (type == AttributeType::Slices) {
      attributes.slice_count = word & 0xFF;
      // Fewer than two slices are refused, which leaves zero free to mean an op that is not
      // sliced.
      if (attributes.slice_count < 2) return false;
    } else if (type != AttributeType::Predicate || !read_predicate(word & kAttributeValueMask, attributes)) {
      return false;
    }
    if (!(word & kMoreAttributes)) return true;
    word = reader_.read_u32();
  }
}

bool RunListReader::read_predicate(uint32_t value, Attributes& attributes) const {
  const std::span<const std::byte> pool = context_.graph.allocator().control_pool();
  // The lowest bit is the sense and the rest a byte offset into the control pool: 13 means offset
  // 6 with a true sense.
  const uint32_t offset = value >> 1;
  if (offset >= pool.size()) return false;
  attributes.predicate = {.address = reinterpret_cast<const uint8_t*>(&pool[offset]), .sense = (value & 1) != 0};
  return true;
}

void RunListReader::add_alternative(const Op& op) {
  auto& [attributes, record] = *open_switch_;
  attributes.switched->attach_to_op(op);
  if (!attributes.switched->is_complete()) return;
  // The complete switch is placed under the first alternative's list, checkpoints and attributes.
  // `record` and `attributes` refer into `open_switch_`, so the reset has to come last.
  record.op = attributes.switched;
  place(record, attributes);
  open_switch_.reset();
}

void RunListReader::place(const OpRecord& record, const Attributes& attributes) {
  RunListOp entry = {record.op, record.extra.id, record.extra.gate, record.extra.done, record.class_name};
  if (const auto& predicate = attributes.predicate) {
    entry.op = reader_.emplace<PredicatedOp>(*record.op, predicate->address, predicate->sense);
  }
  // The flags come from the original op, since `entry.op` may be the predicate wrapper by now.
  // That wrapper becomes the target of a slice dispatch, so each slice goes through the predicate.
  // An exclusive op ignores its slice count.
  if (record.op->flags() & op_flags::kExclusive) {
    place_exclusive(entry, record.list);
  } else if (attributes.slice_count != 0) {
    place_sliced(entry, record.list, attributes.slice_count);
  } else {
    append(record.list, entry);
  }
}

// Every slice counts the op's done checkpoint down.
void RunListReader::place_sliced(RunListOp entry, ListType list, uint32_t slice_count) {
  if (list != ListType::Vector) return reader_.fail(kBadAttribute);
  auto* dispatch = reader_.emplace<SliceDispatchOp>(slice_count);
  dispatch->set_target(*entry.op);
  entry.op = dispatch;
  for (uint32_t slice = 0; slice < slice_count; ++slice) append(list, entry);
}

// Every thread of the execution gets an entry. They leave the op together, so one entry can stand for all of them at
// the op's done checkpoint; the other workers count down a scratch checkpoint that nothing waits for.
void RunListReader::place_exclusive(RunListOp entry, ListType own_list) {
  Executor& executor = context_.graph.executor();
  CheckpointSet& checkpoints = executor.run_lists().checkpoints();
  // The counter is atomic because concurrent readers draw from it, and each exclusive op gets a
  // number of its own. The number selects checkpoints below, so it is checked against the
  // announced count first.
  const uint32_t number = context_.exclusive_ops_seen++;
  if (number >= checkpoints.exclusive_op_count()) throw deser_error("more exclusive ops than announced");

  SliceDispatchOp::SliceCounts counts;
  for (const ListType list : kAllLists) counts[static_cast<size_t>(list)] = executor.thread_count(list);
  auto* dispatch = reader_.emplace<SliceDispatchOp>(counts);
  dispatch->set_target(*entry.op);
  entry.op = dispatch;

  for (const ListType list : kAllLists) {
    for (uint32_t slice = 0; slice < dispatch->slice_count(list); ++slice) {
      RunListOp share = entry;
      // With one main and four vector threads, a vector op gets five entries on those lists: the
      // first vector entry keeps the real checkpoint, and the other four use scratch ones.
      if (list != own_list || slice != 0) share.done = checkpoints.count_on_scratch(number, list);
      append(list, share);
    }
  }
}

void RunListReader::append(ListType list, const RunListOp& entry) {
  const auto index = static_cast<size_t>(list);
  // The room is fixed when the reader is made, so a surplus entry throws rather than running past
  // the span.
  if (placed_[index] == room_[index].size()) throw std::runtime_error("runlist_overflow");
  room_[index][placed_[index]++] = entry;
}

}  // namespace kivra
