// What the backend knows of a context besides its serialized graphs and weights (schemas/context_blob.fbs).
//
// The API's loader finds this metadata inside a context blob. The skel's loader gets the same bytes as a block of the
// host's request, with the graphs beside it.
#pragma once

#include <vrek/error.h>
#include <vrek/priority.h>
#include <vrek/tensor.h>

#include <map>
#include <memory>

#include "formats/api/feature_table.h"
#include "formats/api/record_storage.h"
#include "formats/bytes.h"
#include "formats/wire/graph_record.h"

namespace vrek::daxel {

namespace blob {

struct GraphMetadata {
  static constexpr int32_t kNoOriginBlob = -1;

  std::string name;
  uint64_t id = 0;
  Vrek_Priority_t priority = VREK_PRIORITY_DEFAULT;
  uint64_t sorvikThreads = 0;  // 0 leaves the choice to the backend
  uint64_t dulmarThreads = GraphRecord::kThreadsNotSet;
  uint32_t vtcmSize = 0;
  uint32_t vtcmOffset = 0;
  uint32_t vtcmTotalSize = 0;
  bool dynamicInputs = false;
  bool dynamicOutputs = false;
  uint32_t pakroRequest = 0;  // not 0 if the graph takes or gives compressed frames

  // The shared-weight blob that the graph's adapters start from, and the buffer sizes that applying one needs.
  int32_t originBlobIndex = kNoOriginBlob;
  uint64_t adapterSize = 0;
  uint64_t partialAdapterSize = 0;
  uint64_t quantParamsSize = 0;

  FeatureTable requestedFeatures;  // what the platform that prepared the graph supported
  FeatureTable configuredFeatures;

  std::vector<Vrek_Tensor_t> inputs;
  std::vector<Vrek_Tensor_t> outputs;
  std::vector<Vrek_Tensor_t> updatableTensors;
  std::shared_ptr<const RecordStorage> tensorStorage;  // set by the reader; owns what the tensors point to

  std::map<uint32_t, std::string> nodeNames;  // by node id
};

struct ContextMetadata {
  Vrek_Priority_t priority = VREK_PRIORITY_DEFAULT;
  bool usesFarMemory = false;          // weights and spill-fill buffers may lie beyond 32-bit addresses
  bool externalSharedWeights = false;  // the shared weights are records of a model container, not part of the blob
  std::vector<GraphMetadata> graphs;
};

// Fails for a tensor of an unknown version.
Vrek_ErrorHandle_t serializeContextMetadata(const ContextMetadata& context, std::vector<uint8_t>& block);

// Verifies and reads all of it; the result does not refer to `block`. Fails with VREK_CONTEXT_ERROR_CREATE_FROM_BINARY.
Vrek_ErrorHandle_t deserializeContextMetadata(Bytes block, ContextMetadata& context);

// Copies a graph's settings and configured features into the skel's record, and leaves its other fields alone.
void fastDeserializeGraph(const GraphMetadata& graph, GraphRecord& record);

}  // namespace blob
}  // namespace vrek::daxel
