/*
 * Lays a plan out as a header, aux records, the memory plan, the op records and a closing word.
 * serialize() drives it out of file order: the records are written first, into a stream of their
 * own, because the aux records and the header need the totals, class names and segment cuts that
 * come of writing them. Constants go inside the memory plan, behind the graph or into a buffer of
 * their own. The header is written twice, the second time with the graph's length.
 */
#include "testing/writer/serialize.h"

#include <algorithm>

#include "testing/writer/constant_extents.h"
#include "testing/writer/record_writer.h"
#include "testing/writer/schedule.h"
#include "testing/writer/segment_table_writer.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kGraphMagic = 0x7309F72B;
constexpr uint32_t kGraphContent = 1;
constexpr uint32_t kSizesTag = 0x7A53;
constexpr uint32_t kVersionTag = 0x7256;
constexpr uint32_t kMemoryTag = 0x6D4D;
constexpr uint32_t kSharedWeightsTag = 0x7357;
constexpr uint32_t kEndOfAuxBlock = 0xFA0000FA;
constexpr uint32_t kSecondAuxBlock = 0xFA0000FE;
constexpr uint32_t kEndOfGraph = 0xBEEFF00D;
constexpr uint32_t kPoolAlignment = 2048;
// Serves twice: as the alignment given for a constants pool that is not inline, and as the
// boundary to which the graph is padded in front of such constants.
constexpr uint32_t kAppendedAlignment = 256;

// A number beside its complement, as aux records and the memory plan mark their places.
constexpr uint32_t checked_pair(uint32_t high, uint32_t low) { return high << 16 | (low & 0xFFFF); }

template <typename Range>
uint32_t size_of(const Range& range) {
  return static_cast<uint32_t>(range.size());
}

uint32_t count_ops(const GraphPlan& plan, RunList list) {
  return static_cast<uint32_t>(std::ranges::count(plan.ops, list, [](const PlannedOp& op) { return op.options.list; }));
}

// Everything between the memory plan and the last aux block.
void write_records(const GraphPlan& plan, RecordWriter& records, SegmentTableWriter& segments, WordStream& out) {
  out.put(size_of(plan.inputs));
  for (TensorId id : plan.inputs) records.write_boundary_tensor(id);
  // Persistent state is counted and written as further outputs; the PS aux record tells how many
  // of them there are.
  out.put(size_of(plan.outputs) + size_of(plan.persistent_state));
  for (TensorId id : plan.outputs) records.write_boundary_tensor(id);
  for (TensorId id : plan.persistent_state) records.write_boundary_tensor(id);

  out.put(size_of(plan.checkpoints));
  out.put(plan.checkpoints);

  // The total covers all lists, but only two have their own count here. The matrix and Fennor
  // counts go into the HR and LR aux records, if they are not 0.
  out.put(
      {size_of(plan.unplaced) + size_of(plan.ops), count_ops(plan, RunList::kMain), count_ops(plan, RunList::kVector)});
  for (TensorId id : plan.unplaced) {
    // The announcement comes first because a segment cut takes the stream's present length as its
    // offset.
    segments.before_unplaced_op();
    records.write_unplaced_op(id);
  }
  for (const PlannedOp& op : plan.ops) {
    segments.before_op(op.options);
    records.write_op(op);
  }
}

// Holds the number of names, their length in words, the names with a zero after each, and one zero
// word a class. "Add" and "Relu" take 4 + 5 = 9 bytes, so the length is 3 words.
Words class_index(const std::vector<std::string>& classes) {
  std::string names;
  for (const std::string& name : classes) names += name + '\0';
  WordStream out;
  out.put({size_of(classes), (size_of(names) + 3) / 4});
  out.put_bytes(names.data(), names.size());
  out.put(Words(classes.size()));
  return out.words();
}

// The aux records that follow from the plan itself.
std::vector<AuxRecord> implied_aux_records(const GraphPlan& plan, const RecordWriter& records, bool compact) {
  std::vector<AuxRecord> aux;
  if (compact) {
    const RecordWriter::Totals& totals = records.totals();
    aux.push_back({aux_tag("Co"), class_index(records.op_classes())});
    aux.push_back({aux_tag("Ct"), class_index(records.tensor_classes())});
    aux.push_back({aux_tag("Nt", true), {totals.tensors, totals.shared_objects, totals.linked_tables}});
  }
  if (const uint32_t count = count_ops(plan, RunList::kMatrix)) aux.push_back({aux_tag("HR"), {count}});
  if (const uint32_t count = count_ops(plan, RunList::kFennor)) aux.push_back({aux_tag("LR"), {count}});
  if (!plan.persistent_state.empty()) aux.push_back({aux_tag("PS"), {size_of(plan.persistent_state), 0}});

  uint32_t further_slices = 0;
  uint32_t exclusive_ops = 0;
  for (const PlannedOp& op : plan.ops) {
    // An op in a single slice adds nothing, so a plan without sliced or exclusive ops gets no Ss
    // record.
    further_slices += op.options.slices - 1;
    exclusive_ops += op.options.exclusive;
  }
  if (further_slices + exclusive_ops > 0) {
    aux.push_back({aux_tag("Ss"), {further_slices, 0, 0, 0, 0, 0, 0, 0, 0, 0, exclusive_ops}});
  }
  return aux;
}

// Writes the records of one place and skips the rest, in the order of the list. A tag of 0x1234
// opens its record as 0x1234EDCB, followed by the payload's length in words.
void write_aux_records(const std::vector<AuxRecord>& aux, AuxPlace place, WordStream& out) {
  for (const AuxRecord& record : aux) {
    if (record.place != place) continue;
    out.put({checked_pair(record.tag, ~record.tag), size_of(record.payload)});
    out.put(record.payload);
  }
}

void write_memory_plan(const GraphPlan& plan, bool inline_constants, WordStream& out) {
  const uint32_t pool_count = size_of(plan.pools);
  out.put({0, size_of(plan.pool(PoolId::kVtcm).image), pool_count});
  for (const PlannedPool& pool : plan.pools) {
    const bool in_place = pool.memory_class == PoolClass::kConstants && !inline_constants;
    const uint32_t alignment = in_place ? kAppendedAlignment : kPoolAlignment;
    out.put({size_of(pool.image), alignment, static_cast<uint32_t>(pool.memory_class) | pool.flags << 8});
  }
  // Pool ids count from 1. The id stands in the low half of the mark and its complement in the
  // high half, so pool 1 opens with 0xFFFE0001.
  for (uint32_t id = 1; inline_constants && id <= pool_count; ++id) {
    const PlannedPool& pool = plan.pool(PoolId{id});
    if (pool.memory_class != PoolClass::kConstants) continue;
    out.put(checked_pair(~id, id));
    out.put_counted_bytes(pool.image.data(), pool.image.size());
  }
  // The end is marked with the id after the last pool's, also when no constants are inline:
  // 0xFFFB0004 after three pools.
  out.put(checked_pair(~(pool_count + 1), pool_count + 1));
}

struct HeaderSizes {
  uint32_t graph_bytes = 0;
  uint32_t vtcm_bytes = 0;
  uint32_t weights_bytes = 0;
  uint32_t crate_bytes = 0;
};

// By this list a context's loader finds the weights in a model container, before it reads the graph.
Words shared_weight_names(std::string name) {
  constexpr size_t kListedLength = 43;
  // A longer name is cut and a shorter one filled up, so the list has one size: 3 + 43 + 1
  // characters and the final zero make 48 bytes, or 12 words.
  name.resize(kListedLength, '_');
  // The length is given because the literal has a zero inside, at which the string would otherwise
  // end.
  const std::string list = std::string("*\0<", 3) + name + '>';
  WordStream out;
  out.put_bytes(list.c_str(), list.size() + 1);
  return out.words();
}

Words header(const HeaderSizes& sizes, const Encoding& encoding) {
  WordStream version;
  version.put_bytes(encoding.version.c_str(), encoding.version.size() + 1);

  WordStream sections;
  const auto put_section = [&](uint32_t tag, const Words& payload) {
    // A section's length includes its own tag word, as the length in the header's second word
    // includes the first two words.
    sections.put(tag << 16 | (size_of(payload) + 1));
    sections.put(payload);
  };
  // Each size has its own unit. Scratch memory is rounded up to 256 bytes, so 257 bytes give 2.
  // The crate's size gets 1 added, so that 0 is left to mean that it is not given: 40 bytes give
  // 3.
  put_section(kSizesTag, {sizes.graph_bytes / 4, (sizes.vtcm_bytes + 255) / 256, 0, encoding.least_architecture,
                          sizes.weights_bytes / 64, encoding.raw_run_lists ? sizes.crate_bytes / 16 + 1 : 0});
  put_section(kVersionTag, version.words());
  put_section(kMemoryTag, encoding.memory_record);
  if (encoding.constants == Constants::kNamed)
    put_section(kSharedWeightsTag, shared_weight_names(encoding.weights_name));

  WordStream out;
  out.put({kGraphMagic, kGraphContent << 16 | (size_of(sections.words()) + 2)});
  out.put(sections.words());
  return out.words();
}

// Everything after the header.
Words body(const GraphPlan& plan, const std::vector<AuxRecord>& aux, const Words& records, bool inline_constants) {
  WordStream out;
  write_aux_records(aux, AuxPlace::kBeforeMemoryPlan, out);
  out.put(kEndOfAuxBlock);
  write_memory_plan(plan, inline_constants, out);
  // The second block is left out when it would be empty, whereas the first one's end mark is
  // always written.
  if (std::ranges::count(aux, AuxPlace::kAfterMemoryPlan, &AuxRecord::place) > 0) {
    out.put(kSecondAuxBlock);
    write_aux_records(aux, AuxPlace::kAfterMemoryPlan, out);
    out.put(kEndOfAuxBlock);
  }
  out.put(records);
  write_aux_records(aux, AuxPlace::kAtEnd, out);
  out.put(kEndOfGraph);
  return out.words();
}

std::vector<TensorSpec> specs_of(const GraphPlan& plan, const std::vector<TensorId>& ids) {
  std::vector<TensorSpec> specs;
  for (TensorId id : ids) specs.push_back(plan.tensor(id).spec);
  return specs;
}

}  // namespace

SerializedGraph serialize(GraphPlan plan, const Encoding& encoding) {
  // Scheduling works on this function's own copy of the plan, and comes before the segment writer
  // is made, which counts the plan's ops and looks up their lists.
  schedule(plan);
  WordStream record_words;
  RecordWriter records(plan, encoding.compact, record_words);
  SegmentTableWriter segments(encoding.segments, plan, records, record_words);
  write_records(plan, records, segments, record_words);

  // Has to follow write_records(), as does segments.finish(): both read what the record writer has
  // gathered by then.
  std::vector<AuxRecord> aux = implied_aux_records(plan, records, encoding.compact);
  if (encoding.segments > 0) aux.push_back({aux_tag("Ds", true), segments.finish()});
  aux.insert(aux.end(), plan.aux_records.begin(), plan.aux_records.end());
  const bool inline_constants = encoding.constants == Constants::kInline;
  ConstantExtents extents;
  if (!inline_constants) {
    extents = write_constant_extents(plan, encoding.weights_name);
    aux.push_back({aux_tag("KA")});
    if (encoding.constants == Constants::kNamed) aux.push_back({aux_tag("KS"), extents.descriptor});
  }

  HeaderSizes sizes{.vtcm_bytes = size_of(plan.pool(PoolId::kVtcm).image),
                    .weights_bytes = size_of(extents.weights),
                    .crate_bytes = records.totals().crate_bytes};
  WordStream out;
  out.put(header(sizes, encoding));
  out.put(body(plan, aux, record_words.words(), inline_constants));
  // The padding comes before the length is taken, so the header counts it as part of the graph.
  if (!inline_constants) out.pad_to(kAppendedAlignment);

  // Only now is the graph's length known; the header's own length does not depend on it.
  sizes.graph_bytes = out.size_in_bytes();
  // Only the values of some words differ from the first header, so the body behind it stays
  // untouched.
  out.overwrite(0, header(sizes, encoding));
  // Appended weights go in after the length was taken, so graph_bytes leaves them out. Clearing
  // them keeps the separate weights buffer empty for this encoding.
  if (encoding.constants == Constants::kAppended) {
    out.put_bytes(extents.weights.data(), extents.weights.size());
    extents.weights.clear();
  }
  return {out.bytes(),
          std::move(extents.weights),
          encoding.constants,
          sizes.vtcm_bytes,
          specs_of(plan, plan.inputs),
          specs_of(plan, plan.outputs),
          records.interface_numbers()};
}

}  // namespace vrek::testing
