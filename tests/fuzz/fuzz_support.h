// What the fuzz targets share: a quiet log, and an execution of whatever graph a door has loaded, with buffers of the
// sizes that the graph itself asks for.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/debug.h"

namespace vrek::fuzz {

// Every line is still formatted, so that a bad argument to a log line shows, but none is written.
inline void quietLogs() {
  sim::set_debug_sink([](const sim::DebugLine&) {});
}

// The runtime's environment that every input of a target shares.
inline velkor_nn_env_t environment() {
  static const velkor_nn_env_t env = [] {
    velkor_nn_env_t opened = 0;
    velkor_nn_open(nullptr, &opened);
    return opened;
  }();
  return env;
}

// Larger buffers would only slow the search down; such graphs are loaded, and not run.
inline constexpr uint64_t kLargestBuffer = uint64_t{1} << 20;

inline uint32_t boundaryCount(VelkorNNGraph* graph, bool inputs) {
  uint32_t count = 0;
  while (count < 64 && (inputs ? velkor_nn_get_input_tensor(graph, count) : velkor_nn_get_output_tensor(graph, count)))
    ++count;
  return count;
}

struct Buffers {
  std::vector<std::vector<std::byte>> storage;
  std::vector<velkor_nn_tensordef> defs;
};

// False for a graph whose buffers would be too large.
inline bool makeBuffers(velkor_nn_env_t env, VelkorNNGraph* graph, bool inputs, Buffers& buffers) {
  const uint32_t count = boundaryCount(graph, inputs);
  std::vector<velkor_nn_output_def> described(count);
  if (count == 0) return true;
  (inputs ? velkor_nn_get_defs_for_inputs : velkor_nn_get_defs_for_outputs)(env, graph, described.data());
  for (const velkor_nn_output_def& def : described) {
    if (def.rank > VELKOR_NN_MAX_RANK) return false;
    uint64_t elements = 1;
    velkor_nn_tensordef tensor{.rank = def.rank};
    for (uint32_t i = 0; i < def.rank; ++i) {
      tensor.dims[i] = def.max_sizes[i];
      elements *= def.max_sizes[i];
      if (elements > kLargestBuffer) return false;
    }
    // Room for the widest element type, filled with a pattern that is the same on every run.
    std::vector<std::byte>& bytes = buffers.storage.emplace_back(elements * 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 37 + 11);
    tensor.data = bytes.data();
    tensor.data_len = static_cast<uint32_t>(bytes.size());
    tensor.data_valid_len = inputs ? tensor.data_len : 0;
    buffers.defs.push_back(tensor);
  }
  return true;
}

struct Executed {
  int32_t status;
  Buffers outputs;
};

// The buffers are those that `inputs_of` asks for as inputs and `outputs_of` as outputs: for a plain graph, itself.
// Nothing where they would be too large.
inline std::optional<Executed> executeLoaded(velkor_nn_env_t env, VelkorNNGraph* graph, VelkorNNGraph* inputs_of,
                                             VelkorNNGraph* outputs_of, decltype(&velkor_nn_execute) execute) {
  Buffers in;
  Executed run{};
  if (!makeBuffers(env, inputs_of, true, in) || !makeBuffers(env, outputs_of, false, run.outputs)) return std::nullopt;
  run.status = execute(env, graph, in.defs.data(), static_cast<uint32_t>(in.defs.size()), run.outputs.defs.data(),
                       static_cast<uint32_t>(run.outputs.defs.size()));
  return run;
}

inline std::optional<Executed> executeLoaded(velkor_nn_env_t env, VelkorNNGraph* graph) {
  return executeLoaded(env, graph, graph, graph, &velkor_nn_execute);
}

}  // namespace vrek::fuzz
