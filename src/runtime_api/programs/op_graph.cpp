/*
 * Keeps the ops and constants of a program in one map by node id, with links from a source to the
 * ops that read it. Adding an op writes its id into its sources' records. The two fixups work on
 * records that are already there: one stores a changed copy of a constant, the other overwrites an
 * output's sizes in place, and both finish their checks before they write. Separate from the map,
 * an option's text is parsed into a list of ids.
 */
#include "runtime_api/programs/op_graph.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "platform/api_log.h"
#include "tensors/dtype.h"

namespace kivra::gpe {
namespace {

constexpr uint32_t kFixedRank = 4;
// A rank 1 tensor reaches rank 4 with three new dimensions in front, so a larger backfill is
// refused.
constexpr uint32_t kLargestBackfill = kFixedRank - 1;

std::string describe(const velkor_nn_input_def& input) {
  return fmt::format("(0x{:x},{})", input.node_id, input.output_index);
}

std::string describe(const velkor_nn_output_def& output) {
  const uint32_t rank = std::min<uint32_t>(output.rank, VELKOR_NN_MAX_RANK);
  return fmt::format("[{}]", fmt::join(output.max_sizes, output.max_sizes + rank, ","));
}

template <typename Def>
std::string describe_all(std::span<const Def> defs) {
  std::string text;
  for (const Def& def : defs) text += (text.empty() ? "" : ", ") + describe(def);
  return text;
}

// Bytes that make no whole element come out as zeros.
template <typename T>
std::vector<uint8_t> add_to_axes(vrek::Bytes data, uint32_t amount) {
  std::vector<uint8_t> sums(data.size());
  for (size_t at = 0; at + sizeof(T) <= data.size(); at += sizeof(T)) {
    // The bytes carry no alignment promise for T, hence this load and the memcpy below.
    T axis = load_unaligned<T>(&data[at]);
    if constexpr (std::is_integral_v<T>) {
      axis += amount;
    } else {
      // The fraction goes before the addition: 2.5 with an amount of 1 becomes 3.0.
      axis = T(static_cast<float>(truncate_to<uint32_t>(static_cast<float>(axis)) + amount));
    }
    std::memcpy(&sums[at], &axis, sizeof axis);
  }
  return sums;
}

// Signed types share the unsigned type of their width, since two's complement addition gives the
// same bits: -3 as a byte is 0xFD, and adding 1 gives 0xFE, which is -2.
std::optional<std::vector<uint8_t>> add_to_axes(DType dtype, vrek::Bytes data, uint32_t amount) {
  switch (dtype) {
    case DType::QUInt8:
    case DType::QInt8:
      return add_to_axes<uint8_t>(data, amount);
    case DType::QUInt16:
    case DType::QInt16:
      return add_to_axes<uint16_t>(data, amount);
    case DType::Int32:
    case DType::QInt32:
      return add_to_axes<uint32_t>(data, amount);
    case DType::Float32:
      return add_to_axes<float>(data, amount);
    case DType::Float16:
      return add_to_axes<Float16>(data, amount);
    default:
      return std::nullopt;
  }
}

}  // namespace

void OpGraph::add_node(uint32_t id, std::string name, std::span<const velkor_nn_input_def> inputs,
                       std::span<const velkor_nn_output_def> outputs) {
  API_VERBOSE("add_node 0x%x '%s' inputs=[%s] outputs=[%s]\n", id, name.c_str(), describe_all(inputs).c_str(),
              describe_all(outputs).c_str());
  // Indexing creates an empty record for a source that is not there yet. An op that reads one
  // source twice is listed twice.
  for (const velkor_nn_input_def& input : inputs) records_[input.node_id].consumers.push_back(id);

  const bool is_boundary = inputs.empty() || outputs.empty() || name.starts_with('*');
  OpRecord& record = records_[id];
  // The right side is built in full before the assignment, so the consumers gathered so far move
  // out of the old record and into the new one.
  record = {.name = std::move(name),
            .is_boundary = is_boundary,
            .inputs = {inputs.begin(), inputs.end()},
            .outputs = {outputs.begin(), outputs.end()},
            .consumers = std::move(record.consumers)};
}

void OpGraph::add_const_node(uint32_t id, velkor_nn_output_def output, vrek::Bytes data) {
  records_[id] = {.name = data.empty() ? "$Shape" : "$Const",
                  .is_constant = true,
                  .outputs = {output},
                  .data = {data.begin(), data.end()}};
}

GraphStatus OpGraph::fixup_axis_const_node(uint32_t old_id, uint32_t new_id, uint32_t backfill) {
  constexpr GraphStatus kFailed = GraphStatus::Failed;
  if (backfill > kLargestBackfill) {
    return API_FAIL(kFailed, "fixup_axis_const_node, invalid backfill amount %d\n", backfill);
  }
  // Stands in for an unknown id, so that one check refuses an unknown node, a node that is no
  // constant and a constant without data.
  const OpRecord missing;
  const OpRecord& old = records_.contains(old_id) ? records_.at(old_id) : missing;
  const uint32_t dtype = old.outputs.empty() ? 0 : old.outputs.front().dtype;
  if (!old.is_constant || old.data.empty()) {
    return API_FAIL(kFailed, "fixup_axis_const_node, invalid node %d dtype %d len %zu\n", old_id, dtype,
                    old.data.size());
  }
  const auto axes = add_to_axes(DType{dtype}, old.data, backfill);
  if (!axes) return API_FAIL(kFailed, "fixup_axis_const_node, node id %d invalid dtype %d\n", old_id, dtype);
  add_const_node(new_id, old.outputs.front(), *axes);
  return GraphStatus::Ok;
}

// Consumers name an output by node id and index, so only the producer's record has to change.
GraphStatus OpGraph::fixup_node_shape(velkor_nn_input_def output, const uint32_t* new_shape, uint32_t rank) {
  constexpr GraphStatus kFailed = GraphStatus::Failed;
  const auto [id, index] = output;
  if (rank != kFixedRank) return API_FAIL(kFailed, "fixup_node_shape, rank %d is not supported\n", rank);
  if (!records_.contains(id)) return API_FAIL(kFailed, "fixup_node_shape, did not find node %u\n", id);
  std::vector<velkor_nn_output_def>& defs = records_.at(id).outputs;
  if (index >= defs.size()) {
    return API_FAIL(kFailed, "fixup_node_shape, output_idx %u out of range for node %u\n", index, id);
  }
  if (defs[index].rank != kFixedRank) {
    return API_FAIL(kFailed, "fixup_node_shape, incompatible node %u of rank %d\n", id, defs[index].rank);
  }
  if (new_shape == nullptr) return API_FAIL(kFailed, "fixup_node_shape, new_shape is null\n");
  std::copy_n(new_shape, kFixedRank, defs[index].max_sizes);
  return GraphStatus::Ok;
}

std::vector<uint64_t> parse_const_tracking_config(const std::string& config) {
  constexpr char kBlanks[] = " \t";
  std::vector<uint64_t> ids;
  std::istringstream tokens(config);
  for (std::string token; std::getline(tokens, token, ',');) {
    // For a token of blanks alone the search answers npos, and npos + 1 wraps to 0, so the whole
    // token is erased.
    token.erase(token.find_last_not_of(kBlanks) + 1);
    token.erase(0, token.find_first_not_of(kBlanks));
    if (token.empty()) continue;
    try {
      // The text "1f, 0x20,,xyz" gives 31 and 32. The empty token is passed over, and xyz throws
      // invalid_argument, which like out_of_range is a logic_error, so the loop goes on.
      ids.push_back(std::stoull(token, nullptr, 16));
    } catch (const std::logic_error& reason) {
      API_WARNING("parse_const_tracking_config: skipping invalid token '%s': %s\n", token.c_str(), reason.what());
    }
  }
  return ids;
}

}  // namespace kivra::gpe
