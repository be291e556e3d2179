// A serialized graph as the runtime's own door takes it, then one execution of whatever loaded.
#include "tests/fuzz/fuzz_support.h"

namespace {

velkor_nn_env_t environment() {
  static const velkor_nn_env_t env = [] {
    velkor_nn_env_t opened = 0;
    velkor_nn_open(nullptr, &opened);
    return opened;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VelkorNNGraph* graph = nullptr;
  if (velkor_nn_deserialize_graph(environment(), &graph, 0, data, static_cast<uint32_t>(size), nullptr, 0, nullptr,
                                  0) == 0) {
    vrek::fuzz::executeLoaded(environment(), graph);
  }
  if (graph != nullptr) velkor_nn_delete(environment(), graph);
  return 0;
}
