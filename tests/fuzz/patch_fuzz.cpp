// A part of a patch from its start, then the whole, applied to a freshly loaded graph that carries the checksum the
// seeds name, each followed by an execution. A patch that is refused leaves the graph's outputs as they were; a part
// that is accepted held all that the whole applies, so the whole changes nothing after it. The last byte of the input
// tells how much to cut, so that the search may try every length.
#include <optional>

#include "testing/writer/serialize.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seeds/sample_graphs.h"

using vrek::fuzz::environment;

namespace {

using Outputs = std::vector<std::vector<std::byte>>;

const vrek::testing::ByteVector& patchable() {
  static const vrek::testing::ByteVector bytes = vrek::fuzz::patchableGraph().serialize().graph;
  return bytes;
}

VelkorNNGraph* load() {
  const vrek::testing::ByteVector& bytes = patchable();
  VelkorNNGraph* graph = nullptr;
  if (velkor_nn_deserialize_graph(environment(), &graph, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr,
                                  0, nullptr, 0) != 0) {
    __builtin_trap();  // The fixed graph always loads.
  }
  return graph;
}

// Nothing if the execution failed.
std::optional<Outputs> outputsOf(VelkorNNGraph* graph) {
  std::optional<vrek::fuzz::Executed> run = vrek::fuzz::executeLoaded(environment(), graph);
  if (!run) __builtin_trap();  // Its buffers are small.
  if (run->status != 0) return std::nullopt;
  return std::move(run->outputs.storage);
}

const Outputs& unpatchedOutputs() {
  static const Outputs outputs = [] {
    VelkorNNGraph* graph = load();
    std::optional<Outputs> first = outputsOf(graph);
    velkor_nn_delete(environment(), graph);
    if (!first) __builtin_trap();  // The fixed graph always runs.
    return *std::move(first);
  }();
  return outputs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t part = size == 0 ? 0 : size - 1 - (size - 1) * data[size - 1] / 256;
  VelkorNNGraph* graph = load();
  std::optional<Outputs> before = unpatchedOutputs();
  bool part_applied = false;
  for (const size_t length : {part, size}) {
    const bool applied = velkor_nn_apply_graph_patch(environment(), graph, data, static_cast<uint32_t>(length)) == 0;
    std::optional<Outputs> after = outputsOf(graph);
    if ((!applied || part_applied) && after != before) __builtin_trap();
    part_applied = applied;
    before = std::move(after);
  }
  velkor_nn_delete(environment(), graph);
  return 0;
}
