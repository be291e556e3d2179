#include "testing/writer/program_writer.h"

#include "platform/align.h"
#include "platform/unaligned.h"
#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kProgramMagic = 0x47504500;
constexpr uint32_t kAuxMarker = 0x47504550;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kNoNext = 0xFFFFFFFF;
constexpr uint32_t kAlignment = 256;
constexpr size_t kMaxRank = 8;

enum Section : uint32_t { kNodes, kTensors, kBuffer, kSectionCount };
enum NodeType : uint32_t { kBasic = 1, kStaticLoop = 2 };

uint32_t dtype_of(const Geometry& geometry) {
  switch (geometry.element()) {
    case Element::kUint8:
      return 1;
    case Element::kUint16:
      return 2;
    case Element::kInt16:
      return 3;
    case Element::kFloat32:
      return 4;
    case Element::kInt32:
      return geometry.is_quantized() ? 6 : 5;
    case Element::kInt8:
      return 7;
    case Element::kFloat16:
      return 8;
    case Element::kInt64:
      return 9;
    case Element::kBFloat16:
      return 10;
  }
  return 0;
}

void put_node(WordStream& out, const ProgramWriter::Node& node, uint64_t graph_offset) {
  out.put(node.id);
  out.put_u64(graph_offset);
  out.put_u64(node.graph.size());
  out.put(node.loop_count ? kStaticLoop : kBasic);
  for (const Words& indices : {node.inputs, node.outputs}) {
    out.put(static_cast<uint32_t>(indices.size()));
    out.put(indices);
  }
  out.put(node.next.value_or(kNoNext));
  if (node.loop_count) out.put(*node.loop_count);
}

void put_tensor(WordStream& out, const ProgramWriter::Tensor& tensor) {
  const Geometry geometry(tensor.spec);
  Words dims = tensor.spec.dims;
  out.put({tensor.kind, tensor.user_index, static_cast<uint32_t>(dims.size())});
  dims.resize(kMaxRank);
  out.put(dims);
  out.put({dtype_of(geometry), static_cast<uint32_t>(geometry.storage_bytes()), tensor.buffer_offset, 0});
}

// The graph writer puts the size section first. It opens with the number of words before any appended constants.
size_t size_without_weights(const ByteVector& graph) {
  constexpr size_t kGraphWordsOffset = 12;
  return kivra::load_unaligned<uint32_t>(&graph.at(kGraphWordsOffset)) * sizeof(uint32_t);
}

}  // namespace

uint32_t ProgramWriter::input(const TensorSpec& spec) { return add_tensor(Tensor::kInput, spec); }

uint32_t ProgramWriter::output(const TensorSpec& spec) { return add_tensor(Tensor::kOutput, spec); }

uint32_t ProgramWriter::intermediate(const TensorSpec& spec) {
  const uint32_t offset = kivra::round_up(buffer_size, kAlignment);
  buffer_size = offset + Geometry(spec).storage_bytes();
  return add_tensor(Tensor::kIntermediate, spec, offset);
}

uint32_t ProgramWriter::add_tensor(Tensor::Kind kind, const TensorSpec& spec, uint32_t buffer_offset) {
  tensors.push_back({kind, spec, static_cast<uint32_t>(specs_of(kind).size()), buffer_offset});
  return tensors.size() - 1;
}

std::vector<TensorSpec> ProgramWriter::specs_of(Tensor::Kind kind) const {
  std::vector<TensorSpec> specs;
  for (const Tensor& tensor : tensors) {
    if (tensor.kind == kind) specs.push_back(tensor.spec);
  }
  return specs;
}

void ProgramWriter::node(const SerializedGraph& graph, Words inputs, Words outputs, std::optional<uint32_t> id) {
  if (!id) id = nodes.size() + 1;
  if (!nodes.empty()) nodes.back().next = id;
  nodes.push_back({*id, graph.graph, std::move(inputs), std::move(outputs)});
}

ByteVector ProgramWriter::header(uint64_t first_graph_offset) const {
  WordStream out;
  out.put({kProgramMagic, kVersion, 0, nodes.empty() ? 0 : nodes.front().id, 0, kSectionCount});
  const size_t offset_table = out.words().size();
  out.put(Words(kSectionCount));
  const auto open_section = [&](Section section, size_t count) {
    out.overwrite(offset_table + section, {out.size_in_bytes()});
    out.put({section, static_cast<uint32_t>(count)});
  };

  open_section(kNodes, nodes.size());
  for (uint64_t offset = first_graph_offset; const Node& node : nodes) {
    put_node(out, node, offset);
    offset += node.graph.size();
  }
  open_section(kTensors, tensors.size());
  for (const Tensor& tensor : tensors) put_tensor(out, tensor);
  open_section(kBuffer, 1);
  out.put({0, buffer_size, 0, 0, 0});
  out.pad_to(kAlignment);
  return out.bytes();
}

SerializedProgram ProgramWriter::serialize() const {
  ByteString blob = ByteString().append(header(header(0).size()));
  for (const Node& node : nodes) blob.append(node.graph);
  return {blob, {}, buffer_size, specs_of(Tensor::kInput), specs_of(Tensor::kOutput)};
}

SerializedProgram ProgramWriter::serialize_with_weights_apart() const {
  ByteString blob = ByteString().append(header(header(0).size()));
  ByteString weights;
  for (const Node& node : nodes) {
    const size_t size = size_without_weights(node.graph);
    blob.append(std::span(node.graph).first(size));
    weights.append(std::span(node.graph).subspan(size));
  }
  return {blob, weights, buffer_size, specs_of(Tensor::kInput), specs_of(Tensor::kOutput)};
}

ByteVector write_program_patch(const std::vector<ByteVector>& patches) {
  ByteString out = ByteString().u32({static_cast<uint32_t>(patches.size())});
  for (const ByteVector& patch : patches) out.u32({static_cast<uint32_t>(patch.size()), 0}).append(patch);
  return out;
}

ByteVector write_aux_blob(const std::vector<ByteVector>& graphs) {
  ByteString out = ByteString().u32({kAuxMarker, static_cast<uint32_t>(graphs.size())});
  for (uint32_t node_id = 1; const ByteVector& graph : graphs)
    out.u32({node_id++, 0}).u64({graph.size()}).append(graph);
  return out;
}

ByteVector write_aux_inputs(const std::vector<ByteVector>& inputs) {
  ByteString out;
  for (const ByteVector& input : inputs) out.u64({input.size()}).append(input);
  return out;
}

}  // namespace vrek::testing
