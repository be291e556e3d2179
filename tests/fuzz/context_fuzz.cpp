// A context binary through the backend's API, then one execution of each of its graphs with the tensors that the
// binary itself describes.
#include <vrek/interface.h>

#include <vector>

#include "formats/context_binary/binary_layout.h"
#include "formats/context_binary/binary_metadata.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Looks the function table up once, on the first call. The lambda names a reference as its return
// type, so the provider's own table is used and not a copy.
const VrekInterface_Functions_t& api() {
  static const VrekInterface_Functions_t& functions = []() -> const VrekInterface_Functions_t& {
    const VrekInterface_t** providers = nullptr;
    uint32_t count = 0;
    VrekInterface_getProviders(&providers, &count);
    return providers[0]->functions;
  }();
  return functions;
}

// One backend, created on first use, serves all inputs of the run; only the contexts are made
// anew.
Vrek_BackendHandle_t backend() {
  static const Vrek_BackendHandle_t handle = [] {
    Vrek_BackendHandle_t created = {};
    api().backendCreate({}, nullptr, &created);
    return created;
  }();
  return handle;
}

// The bytes of one element, from the width in bits that a data type's code ends with.
uint64_t elementBytes(Vrek_DataType_t type) {
  // The two hex digits are read as decimal ones: 0x32 gives 3 * 10 + 2 = 32 bits, thus 4 bytes. A
  // code without a width counts as one byte.
  const uint32_t code = static_cast<uint32_t>(type) & 0xFF;
  const uint32_t bits = (code >> 4) * 10 + (code & 0xF);
  return bits == 0 ? 1 : (bits + 7) / 8;
}

// The tensors point into the buffers, so both must live until the execution is over. Growing the
// outer vector moves the inner ones but leaves their bytes in place.
struct ClientTensors {
  std::vector<Vrek_Tensor_t> tensors;
  std::vector<std::vector<uint8_t>> buffers;
};

// On false the client may be filled in part and is not to be executed.
bool describe(const Vrek_Tensor_t* described, uint32_t count, ClientTensors& client) {
  for (uint32_t i = 0; i < count; ++i) {
    Vrek_Tensor_t tensor = described[i];
    uint64_t bytes = elementBytes(tensor.dataType);
    for (uint32_t d = 0; d < tensor.rank; ++d) {
      // Missing dimensions count as 0 and give an empty buffer. The limit is checked after each
      // factor, since the full product could wrap to a small number.
      bytes *= tensor.dimensions ? tensor.dimensions[d] : 0;
      if (bytes > vrek::fuzz::kLargestBuffer) return false;
    }
    std::vector<uint8_t>& buffer = client.buffers.emplace_back(bytes);
    for (size_t b = 0; b < buffer.size(); ++b) buffer[b] = static_cast<uint8_t>(b * 37 + 11);
    tensor.memType = VREK_TENSORMEMTYPE_RAW;
    tensor.clientBuf = {buffer.data(), static_cast<uint32_t>(buffer.size())};
    client.tensors.push_back(tensor);
  }
  return true;
}

// Parses the binary again, apart from the context, to learn the names and tensors of its graphs.
void executeEach(Vrek_ContextHandle_t context, vrek::Bytes binary) {
  vrek::BinaryLayout layout;
  if (vrek::readBinaryLayout(binary, layout) != VREK_SUCCESS) return;
  const vrek::StoredMetadata metadata(layout.metadata);
  if (!metadata.isVerified()) return;
  vrek::PlatformExtensions extensions;
  const std::optional<vrek::OwnedBinaryInfo> info = metadata.readContextBinaryInfo(layout.isLegacyLayout(), extensions);
  if (!info) return;
  for (uint32_t g = 0; g < info->record.numGraphs; ++g) {
    const VrekSystemContext_GraphInfo_t& described = info->record.graphs[g];
    Vrek_GraphHandle_t graph = {};
    // A graph without a name, or one that the context does not know, is passed over, and the
    // others still run.
    if (described.graphName == nullptr || api().graphRetrieve(context, described.graphName, &graph) != VREK_SUCCESS) {
      continue;
    }
    ClientTensors inputs, outputs;
    if (!describe(described.inputs, described.numInputs, inputs) ||
        !describe(described.outputs, described.numOutputs, outputs)) {
      continue;
    }
    // The status is ignored: a refused execution is an acceptable outcome here.
    api().graphExecute(graph, inputs.tensors.data(), static_cast<uint32_t>(inputs.tensors.size()),
                       outputs.tensors.data(), static_cast<uint32_t>(outputs.tensors.size()), {}, {});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Vrek_ContextHandle_t context = {};
  if (api().contextCreateFromBinary(backend(), {}, nullptr, data, size, &context, {}) != VREK_SUCCESS) return 0;
  executeEach(context, {data, size});
  // The graphs were retrieved from this context, so it is freed only after their executions, and
  // before the next input.
  api().contextFree(context, {});
  return 0;
}
