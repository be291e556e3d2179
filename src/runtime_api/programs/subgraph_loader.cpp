/*
 * Loads the graph of each node of a program in chain order and attaches it to its node, stopping
 * at the first nonzero status. One loader serves the whole chain, because it carries two running
 * places from node to node: where the next graph starts in the blob and how much of the weights
 * buffer is spent. The root must come first, since the later graphs are given its handle.
 */
#include "runtime_api/programs/subgraph_loader.h"

#include <algorithm>
#include <utility>

#include "formats/graph_blob/graph_blob.h"
#include "platform/api_log.h"
#include "runtime_api/api_support.h"
#include "runtime_api/owned_graphs.h"

namespace kivra::gpe {
namespace {

using CFG::Node;
using vrek::daxel::blob::ContentRecord, vrek::daxel::blob::WeightRange;
using Arguments = std::vector<velkor_nn_tagged_arg_t>;

// Either tag selects the packed layout, but narrow_weights cuts only the first; a buffer under the
// second reaches the load as the caller gave it.
bool carries_weights(const velkor_nn_tagged_arg_t& arg) {
  return arg.tag == VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS || arg.tag == VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS;
}

class SubgraphLoader {
 public:
  // Keeps views and a reference, not copies, so the program, blob, options and arguments must
  // outlive the loader.
  SubgraphLoader(const Node& root, velkor_nn_env_t env, vrek::Bytes blob, std::span<const optionpair> options,
                 std::span<const velkor_nn_tagged_arg_t> args)
      : root_(root),
        env_(env),
        blob_(blob),
        options_(options),
        args_(args),
        next_pickle_(root.record().pickle_offset) {}

  int32_t load(Node& node) {
    // A fresh copy for each node: narrowing and the root tag change the list, and the next node
    // must start from the caller's full buffer again.
    Arguments args(args_.begin(), args_.end());
    if (std::ranges::none_of(args, carries_weights)) {
      return deserialize(node, node.record().pickle_offset, node.record().pickle_length, args);
    }
    // Where no graph is found to hold the weights, the finder's own answer is the status.
    constexpr auto kNoGraph = static_cast<int32_t>(ContentRecord::NoGraph);
    const std::optional<WeightRange> weights = find_weights(node);
    if (!weights) return kNoGraph;
    if (!narrow_weights(node, weights->size, args)) return kApiFailure;
    // The offset counts from this graph's start, so it is both the graph's length and the step to
    // the next one. With next_pickle_ at 4096 and an offset of 1000, the slice is 4096 to 5096 and
    // the next graph starts at 5096.
    return deserialize(node, std::exchange(next_pickle_, next_pickle_ + weights->offset), weights->offset, args);
  }

 private:
  bool is_root(const Node& node) const { return &node == &root_; }

  // Where the next graph's weights were, which is where it now ends.
  std::optional<WeightRange> find_weights(const Node& node) const {
    if (!is_root(node)) API_VERBOSE("GPE deserialize_graphs: calling Vrek_getWeightOffset for node %u\n", node.id());
    WeightRange weights{};
    const ContentRecord found = getContentRecordFromBarrel(vrek::tailAt(blob_, next_pickle_), weights);
    if (found == ContentRecord::NoGraph) {
      if (is_root(node)) return API_FAIL(std::nullopt, "fail to get weight offset on entry node\n");
      return API_FAIL(std::nullopt, "fail to get weight offset on subsequent node %zu %zu\n", weights.offset,
                      weights.size);
    }
    // With no weights there is no cut to measure, so the node's recorded length serves as the
    // offset and still leads to the next graph.
    if (found == ContentRecord::NoWeights) {
      weights.offset = node.record().pickle_length;
      const std::string name = is_root(node) ? "entry node" : "node " + std::to_string(node.id());
      API_VERBOSE("GPE %s has no const-extent (RWS), wtOffset=%zu\n", name.c_str(), weights.offset);
    }
    if (is_root(node)) {
      API_VERBOSE("GPE deserialize_graphs on entry node: wtOffset=%zu constExtentSize=%zu\n", weights.offset,
                  weights.size);
    }
    return weights;
  }

  // Cuts the caller's weights buffer down to the node's share of it.
  bool narrow_weights(const Node& node, uint64_t size, Arguments& args) {
    const auto arg = std::ranges::find(args, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, &velkor_nn_tagged_arg_t::tag);
    if (arg == args.end()) return true;
    velkor_nn_wide_iovec_t& weights = arg->payload.iovec;
    // Checked before anything changes. With 60 of 100 bytes used, a share of 50 is refused, while
    // one of 40 gets the address plus 60 and brings the count to 100.
    if (!range_fits(weights_used_, size, weights.length)) {
      return API_FAIL(false, "GPE deserialize_graphs: the weights of node %u pass the end of their buffer\n",
                      node.id());
    }
    weights = {weights.address + weights_used_, size};
    weights_used_ += size;
    if (is_root(node)) {
      API_VERBOSE("Entry node: iovec.val = 0x%" PRIx64 ", iovec.len = %" PRIu64 " (constExtentSize=%zu)\n",
                  weights.address, weights.length, size);
    } else {
      API_VERBOSE("Subsequent node %u: iovec.val = 0x%" PRIx64 ", iovec.len = %" PRIu64 "\n", node.id(),
                  weights.address, weights.length);
    }
    return true;
  }

  int32_t deserialize(Node& node, uint64_t offset, uint64_t length, Arguments& args) const {
    const std::optional<vrek::Bytes> pickle = vrek::sliceAt(blob_, offset, length);
    if (!pickle) {
      return API_FAIL(kApiFailure, "GPE deserialize_graphs: the graph of node %u passes the end of the blob\n",
                      node.id());
    }
    // Reads the root's graph from its node, which is set only once the root has been loaded and
    // attached. The length given is that of a pointer, not of the graph.
    if (!is_root(node)) {
      const velkor_nn_wide_iovec_t root = {address_of(root_.graph()), sizeof(VelkorNNGraph*)};
      args.push_back({.tag = VELKOR_NN_ARG_TAG_ROOT_GRAPH, .reserved = 0, .payload = {.iovec = root}});
    }
    VelkorNNGraph* graph = nullptr;
    const int32_t status = deserialize_graph(GraphOwner::Program, env_, &graph, 0, pickle->data(), pickle->size(),
                                             options_.data(), options_.size(), args.data(), args.size());
    // A graph that loaded but failed afterwards is attached too, so that the program's delete frees it.
    if (graph != nullptr && !node.attach_graph(graph) && status == 0) return kApiFailure;
    // The load's own status takes precedence over a failed attach, which is reported only when the
    // load itself succeeded.
    return status;
  }

  const Node& root_;
  velkor_nn_env_t env_;
  vrek::Bytes blob_;
  std::span<const optionpair> options_;
  std::span<const velkor_nn_tagged_arg_t> args_;
  // Moves only when the arguments carry weights; otherwise each node's own offset is used.
  uint64_t next_pickle_;
  // Bytes of the caller's weights buffer already handed to earlier nodes.
  uint64_t weights_used_ = 0;
};

}  // namespace

int32_t deserialize_graphs(GPEProgram& program, velkor_nn_env_t env, vrek::Bytes blob,
                           std::span<const optionpair> options, std::span<const velkor_nn_tagged_arg_t> args) {
  // Must precede the loader, which takes the first node of the chain as the root.
  if (!program.has_root()) return API_FAIL(kApiFailure, "No CFG root found for deserialization\n");
  SubgraphLoader loader(program.chain().front(), env, blob, options, args);
  for (Node& node : program.chain()) {
    if (const int32_t status = loader.load(node)) return status;
  }
  return 0;
}

}  // namespace kivra::gpe
