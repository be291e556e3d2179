// A graph program through its loader, with the intermediate buffer that it asks for, then one execution.
#include <velkor/gpe.h>

#include <vector>

#include "runtime_api/programs/program.h"
#include "tests/fuzz/fuzz_support.h"

using vrek::fuzz::environment;

namespace {

// A program takes what its first subgraph takes, and gives what its last one gives.
void execute(VelkorNNGraph* handle) {
  VelkorNNGraph* first = handle;
  VelkorNNGraph* last = handle;
  if (const auto program = kivra::gpe::GPEProgram::from_handle(handle)) {
    for (const auto& node : program->nodes_with_graphs()) {
      if (first == handle) first = node.graph();
      last = node.graph();
    }
    if (first == handle) return;
  }
  vrek::fuzz::executeLoaded(environment(), handle, first, last, &gpe_execute_novalidate);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t buffer_size = 0;
  std::vector<std::byte> intermediate;
  if (gpe_deserialize_get_buffer_size(data, size, &buffer_size) == 0) {
    if (buffer_size > vrek::fuzz::kLargestBuffer) return 0;
    intermediate.resize(buffer_size);
  }
  VelkorNNGraph* handle = nullptr;
  if (gpe_deserialize_graph(environment(), &handle, 0, data, static_cast<uint32_t>(size), nullptr, 0, nullptr, 0,
                            intermediate.data()) == 0) {
    execute(handle);
  }
  if (handle != nullptr) gpe_delete(environment(), handle);
  return 0;
}
