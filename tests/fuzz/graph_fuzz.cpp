// A serialized graph as the runtime's own door takes it, then one execution of whatever loaded.
#include "tests/fuzz/fuzz_support.h"

using vrek::fuzz::environment;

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
