// A patch applied to a freshly loaded graph that carries the checksum the seeds name, then one execution.
#include "testing/writer/serialize.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seeds/sample_graphs.h"

using vrek::fuzz::environment;

namespace {

const vrek::testing::ByteVector& patchable() {
  static const vrek::testing::ByteVector bytes = vrek::fuzz::patchableGraph().serialize().graph;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vrek::testing::ByteVector& bytes = patchable();
  VelkorNNGraph* graph = nullptr;
  if (velkor_nn_deserialize_graph(environment(), &graph, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr,
                                  0, nullptr, 0) != 0) {
    __builtin_trap();  // The fixed graph always loads.
  }
  if (velkor_nn_apply_graph_patch(environment(), graph, data, static_cast<uint32_t>(size)) == 0) {
    vrek::fuzz::executeLoaded(environment(), graph);
  }
  velkor_nn_delete(environment(), graph);
  return 0;
}
