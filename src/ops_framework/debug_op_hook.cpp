/*
 * Runs the wrapped op between two readings of the cycle and packet counters, then reports on it as
 * the graph's options ask. The report is gathered into one string and logged in a single call,
 * while each output goes to a pair of files: a small text with its id, index and dimensions, and
 * its values as raw floats. Trouble with the files never changes the op's status.
 */
#include "ops_framework/debug_op_hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "options/graph_options.h"
#include "platform/log.h"
#include "sim/clock.h"
#include "sim/pmu.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

constexpr size_t kMaxPathLength = 2048;
constexpr std::array<const char*, kListCount> kListNames = {"main", "vec", "mtx", "<unknown>"};

// A dump has the first four dimensions. Coordinates in any further ones are 0.
Dims4 dumped_dims(const Tensor& tensor) {
  // Missing dimensions stay 1, so sizes (5, 7) become (5, 7, 1, 1).
  Dims4 dims = {1, 1, 1, 1};
  std::copy_n(tensor.dims().begin(), std::min(tensor.rank(), dims.size()), dims.begin());
  return dims;
}

std::vector<float> dumped_values(const Tensor& tensor, const Dims4& dims) {
  // Leaving early on an empty tensor also keeps the division below from dividing by zero.
  if (!tensor.raw_data() || tensor.element_count() == 0) return {};
  std::vector<float> values(size_t{dims[0]} * dims[1] * dims[2] * dims[3]);
  // The stride is the product of the dimensions left out. Sizes (2, 3, 4, 5, 6) have 720 elements
  // and 120 dumped values, so every 6th element is read, the one at coordinate 0 of the last
  // dimension.
  const size_t stride = tensor.element_count() / values.size();
  for (size_t i = 0; i < values.size(); ++i) values[i] = tensor.get_float(i * stride);
  return values;
}

void dump_tensor(const std::string& directory, uint64_t id, uint32_t index, const Tensor& tensor) {
  const std::string meta_path = fmt::format("{}/meta_{:016x}_{:02}.py", directory, id, index);
  const std::string data_path = fmt::format("{}/data_{:016x}_{:02}.raw", directory, id, index);
  // The data path is one character longer than the other, so this check covers both.
  if (data_path.size() > kMaxPathLength) return;
  std::ofstream meta(meta_path);
  if (!meta) return;
  std::ofstream data(data_path, std::ios::binary);
  if (!data) return;

  const Dims4 dims = dumped_dims(tensor);
  meta << fmt::format("{{\t'id':0x{:016x}, 'out_idx':{},\n\t'dims':[{}],\n}}\n", id, index, fmt::join(dims, ","));
  const std::vector<float> values = dumped_values(tensor, dims);
  data.write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Answers the lines that list the outputs.
std::string dump_outputs(const DebugRecord& record, const std::string& directory) {
  const uint32_t count = record.op->num_inputs_outputs().outputs;
  std::string text = fmt::format("{} outputs:\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const Tensor* output = record.op->get_input_output(i, false);
    text += fmt::format("  {}: {}\n", i, fmt::ptr(output));
    if (output) dump_tensor(directory, record.extra.id, i, *output);
  }
  return text;
}

}  // namespace

GraphStatus debug_op_hook(const void* data, GraphHandle& graph, OsS slice) {
  const auto& record = *static_cast<const DebugRecord*>(data);
  const GraphOptions& options = graph.options();

  const uint64_t first_cycle = velkor_cycle_count();
  const uint64_t first_packet = velkor_packet_count();
  // An entry without a function counts as a success and is still reported.
  const GraphStatus status = record.wrapped.function ? record.wrapped(graph, slice) : GraphStatus::Ok;
  // Subtracted in 64 bits and only then narrowed. Both counts are taken before the random delay,
  // which therefore does not show in them.
  const auto cycles = static_cast<uint32_t>(velkor_cycle_count() - first_cycle);
  const auto packets = static_cast<uint32_t>(velkor_packet_count() - first_packet);
  // The delay depends on its seed alone: it also comes with `op_debug` off, and after an op that
  // failed.
  if (options.op_delay_seed != 0) graph.do_random_op_delay();
  if (!options.op_debug || failed(status)) return status;

  const OpExtraInfo& extra = record.extra;
  std::string text = fmt::format("Debugging op @ {}\nContained in graph @ {}\n", fmt::ptr(record.op), fmt::ptr(&graph));
  text += fmt::format("ID 0x{:016x}: list={}, gate={}, done={}\n", extra.id,
                      kListNames[static_cast<size_t>(record.list)], extra.gate, extra.done);
  if (options.op_debug_data_hash) {
    text += fmt::format("ID 0x{:016x}: cycle_count={}, pkt_count={}\n", extra.id, cycles, packets);
  }
  if (!options.op_debug_dumpdir.empty()) text += dump_outputs(record, options.op_debug_dumpdir);
  // The lines hold only the library's own numbers, so they pass unquoted, newlines and all.
  KIVRA_DEBUG("debug_op_hook", 262, "%.*s\n", static_cast<int>(text.size()), text.c_str());
  return GraphStatus::Ok;
}

}  // namespace kivra
