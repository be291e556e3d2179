#include "testing/writer/record_writer.h"

#include <algorithm>
#include <bit>

namespace vrek::testing {
namespace {

constexpr uint32_t kFiller = 0xF111E400;
constexpr uint32_t kAnonymousTensor = 1u << 31;
constexpr uint32_t kDefinesObject = 1u << 31;
constexpr uint32_t kPreloadBefore = 1u << 31;
constexpr uint32_t kHasAttributes = 1u << 30;
constexpr uint32_t kMoreAttributes = 1u << 31;
constexpr uint32_t kSliceAttribute = 1u << 24;
constexpr uint32_t kLinkedTable = 1u << 30;
constexpr uint32_t kLongReference = 1u << 30;

// A 32-bit DSP's object sizes.
constexpr uint32_t kPointerBytes = 4;
constexpr uint32_t kOutputHolderBytes = 8;
constexpr uint32_t kTensorBytes = 16;
constexpr uint32_t kInterfaceBytes = 16;

// Four bits for each dimension say which of the words that follow describe it.
Words shape_words(const PlannedTensor& tensor) {
  enum : uint32_t { kOne = 0, kSmall = 1, kWord = 3, kHasExtent = 4, kHasPad = 8 };
  Words words = {0};
  for (size_t axis = 0; axis < tensor.spec.dims.size(); ++axis) {
    const uint32_t size = tensor.spec.dims[axis];
    const uint32_t extent = tensor.geometry.extent()[axis];
    const uint32_t pad = tensor.geometry.pad()[axis];
    uint32_t form = kOne;
    if (size > 0xFFFF || extent - size > 0xFF) {
      form = kWord | kHasExtent | kHasPad;
      words.insert(words.end(), {size, extent, pad});
    } else if (size != 1 || extent != 1) {
      form = kSmall;
      words.push_back(size | (extent - size) << 16 | pad << 24);
    }
    words[0] |= form << (4 * axis);
  }
  // Flags go in a word of their own before the forms, marked by its upper half.
  if (tensor.spec.shape_flags != 0) words.insert(words.begin(), 0xCCCC0000 | tensor.spec.shape_flags);
  return words;
}

// How many of the offsets from `first` on each lie the same multiple of 64 bytes after the one before.
size_t strided_run_length(const Words& offsets, size_t first) {
  constexpr size_t kLongestRun = 255;
  const auto stride = static_cast<int32_t>(offsets[first] - offsets[first - 1]);
  if (stride % 64 != 0 || stride / 64 != static_cast<int16_t>(stride / 64)) return 0;
  size_t end = first;
  while (end < offsets.size() && end - first < kLongestRun && offsets[end] == offsets[end - 1] + stride) ++end;
  return end - first;
}

}  // namespace

RecordWriter::RecordWriter(const GraphPlan& plan, bool compact, WordStream& out)
    : plan_(plan), compact_(compact), out_(out), tensor_numbers_(plan.tensors.size()) {
  for (const PlannedTensor& tensor : plan.tensors) {
    if (tensor.geometry.kind() == Geometry::Kind::kBlocked) ++table_users_[{tensor.pool, tensor.block_offsets}];
  }
}

void RecordWriter::write_boundary_tensor(TensorId id) { write_tensor(id, true); }

void RecordWriter::write_unplaced_op(TensorId id) {
  const bool is_shape = plan_.tensor(id).geometry.kind() == Geometry::Kind::kShape;
  write_control_words({});
  write_op_header(is_shape ? "Shape" : "Const", RunList::kMain, 0, {});
  write_tensor(id);
  totals_.crate_bytes += kPointerBytes + kOutputHolderBytes;
}

void RecordWriter::write_op(const PlannedOp& op) {
  const auto input_count = static_cast<uint32_t>(op.inputs.size());
  const auto output_count = static_cast<uint32_t>(op.outputs.size());
  totals_.crate_bytes += kPointerBytes * (1 + input_count) + kOutputHolderBytes * output_count;

  write_control_words(op.options);
  write_op_header(op.signature, op.options.list, op.options.id.value(), op.options.checkpoints.value());
  if (op.body) return out_.put(*op.body);

  if (op.options.variadic) {
    out_.put(input_count | output_count << 16);
  } else {
    write_filler();
  }
  for (TensorId input : op.inputs) out_.put(tensor_numbers_[static_cast<size_t>(input)]);
  for (TensorId output : op.outputs) write_tensor(output);
}

void RecordWriter::write_class(std::vector<std::string>& classes, const std::string& name, uint32_t flags) {
  const size_t index = std::ranges::find(classes, name) - classes.begin();
  out_.put(static_cast<uint32_t>(index) | flags);
  if (index < classes.size()) return;
  classes.push_back(name);
  if (!compact_) out_.put_string(name);
}

void RecordWriter::write_control_words(const OpOptions& options) {
  const bool sliced = options.slices > 1;
  const bool has_others = !options.attributes.empty();
  out_.put((options.preload ? kPreloadBefore : 0) | (sliced || has_others ? kHasAttributes : 0));
  if (sliced) out_.put(kSliceAttribute | options.slices | (has_others ? kMoreAttributes : 0));
  out_.put(options.attributes);
}

void RecordWriter::write_op_header(const std::string& name, RunList list, uint64_t id, Checkpoints checkpoints) {
  enum : uint32_t { kGateAndDone, kNeither, kDoneOnly, kGateOnly };
  const bool has_gate = checkpoints.gate != 0;
  const bool has_done = checkpoints.done != Checkpoints::kNone;
  const uint32_t form = has_gate ? (has_done ? kGateAndDone : kGateOnly) : (has_done ? kDoneOnly : kNeither);
  write_class(op_classes_, name, form << 28 | static_cast<uint32_t>(list) << 30);
  out_.put_u64(id);
  if (has_gate) out_.put(checkpoints.gate);
  if (has_done) out_.put(checkpoints.done);
}

void RecordWriter::write_tensor(TensorId id, bool anonymous) {
  const PlannedTensor& tensor = plan_.tensor(id);
  const TensorSpec& spec = tensor.spec;
  if (!anonymous) tensor_numbers_[static_cast<size_t>(id)] = ++totals_.tensors;
  totals_.crate_bytes += kTensorBytes;
  write_class(tensor_classes_, spec.type, anonymous ? kAnonymousTensor : 0);
  write_filler();

  if (tensor.geometry.kind() == Geometry::Kind::kShape) return out_.put(spec.dims);
  if (tensor.geometry.kind() == Geometry::Kind::kScalar) return out_.put(tensor.scalar_bits);

  if (tensor.geometry.is_quantized()) {
    const Words parameters = {static_cast<uint32_t>(spec.quant.offset), std::bit_cast<uint32_t>(spec.quant.step)};
    interface_numbers_[id] =
        write_shared_object(std::string("interface ") + spec.type.back(), parameters, kInterfaceBytes);
  }
  const auto rank = static_cast<uint32_t>(spec.dims.size());
  write_shared_object("shape " + std::to_string(rank), shape_words(tensor), 4 + 8 * rank + (rank + 3) / 4 * 4);

  if (tensor.geometry.kind() == Geometry::Kind::kBlocked) return write_block_table(tensor);
  write_block_reference(tensor.pool, tensor.pool == PoolId::kNone ? 0 : tensor.block_offsets.front());
}

// Answers the object's number.
uint32_t RecordWriter::write_shared_object(const std::string& kind, const Words& body, uint32_t crate_bytes) {
  const auto [entry, is_new] = shared_objects_.try_emplace({kind, body}, totals_.shared_objects + 1);
  out_.put(entry->second | (is_new ? kDefinesObject : 0));
  if (is_new) {
    ++totals_.shared_objects;
    out_.put(body);
    totals_.crate_bytes += crate_bytes;
  }
  return entry->second;
}

void RecordWriter::write_block_reference(PoolId pool_id, uint32_t offset) {
  const auto pool = static_cast<uint32_t>(pool_id);
  if (compact_) {
    const bool is_short = offset % 64 == 0 && offset / 64 <= 0xFFFF;
    return out_.put(is_short ? Words{pool << 16 | offset / 64} : Words{kLongReference | pool, offset});
  }
  const bool is_short = offset % 256 == 0 && offset / 256 <= 0xFFFFF;
  out_.put(is_short ? Words{pool << 22 | offset / 256 << 2 | 1} : Words{pool << 3 | 3, offset});
  write_filler();
}

// In the compact encoding, tensors with the same blocks share one table through a link.
void RecordWriter::write_block_table(const PlannedTensor& tensor) {
  constexpr uint32_t kCountFollows = 0x3FFF;
  if (!compact_) {
    write_table_items(tensor);
    return write_filler();
  }

  const TableKey key{tensor.pool, tensor.block_offsets};
  if (const auto link = table_links_.find(key); link != table_links_.end()) {
    return out_.put({kLinkedTable, link->second << 16});
  }
  const auto count = static_cast<uint32_t>(tensor.block_offsets.size());
  const bool linked = count > 0 && table_users_[key] > 1;
  out_.put(std::min(count, kCountFollows) << 14 | (linked ? kLinkedTable : 0));
  if (count >= kCountFollows) out_.put(count);
  if (linked) out_.put((table_links_[key] = totals_.linked_tables++) << 16);
  write_table_items(tensor);
}

void RecordWriter::write_table_items(const PlannedTensor& tensor) {
  constexpr uint32_t kLongSelect = 3, kStridedRun = 3, kStrideIn64s = 1u << 31;
  constexpr size_t kShortestRun = 3;
  const Words& offsets = tensor.block_offsets;
  totals_.crate_bytes += kPointerBytes * static_cast<uint32_t>(offsets.size());
  if (offsets.empty()) return;

  out_.put({static_cast<uint32_t>(tensor.pool) << 3 | kLongSelect, offsets.front()});
  for (size_t next = 1; next < offsets.size();) {
    const size_t run = strided_run_length(offsets, next);
    if (run < kShortestRun) {
      out_.put(offsets[next++]);
      continue;
    }
    const auto stride = static_cast<uint16_t>(static_cast<int32_t>(offsets[next] - offsets[next - 1]) / 64);
    out_.put({kStridedRun, kStrideIn64s | static_cast<uint32_t>(run) << 16 | stride});
    next += run;
  }
}

void RecordWriter::write_filler() {
  if (!compact_) out_.put(kFiller);
}

}  // namespace vrek::testing
