/* What a context binary says about itself: who wrote it, for which hardware, and which graphs it holds. */
#pragma once

#include <stdint.h>
#include <vrek/common.h>
#include <vrek/platform_info.h>
#include <vrek/tensor.h>

enum {
  VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1 = 1,
  VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2 = 2,
  VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3 = 3,
  VREK_SYSTEM_CONTEXT_GRAPH_INFO_UNDEFINED = 0x7FFFFFFF,
};

enum {
  VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1 = 1,
  VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2 = 2,
  VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3 = 3,
  VREK_SYSTEM_CONTEXT_BINARY_INFO_UNDEFINED = 0x7FFFFFFF,
};

typedef struct {
  uint32_t version;
  const char* graphName;
  uint32_t numInputs;
  Vrek_Tensor_t* inputs;
  uint32_t numOutputs;
  Vrek_Tensor_t* outputs;

  /* From version 2: the tensors that an update or an adapter may replace. */
  uint32_t numUpdateableTensors;
  Vrek_Tensor_t* updateableTensors;

  /* From version 3: bytes specific to the backend. */
  uint32_t graphBlobInfoSize;
  void* graphBlobInfo;
} VrekSystemContext_GraphInfo_t;

typedef struct {
  uint32_t version;
  uint32_t backendId;
  const char* buildId;
  Vrek_Version_t coreApiVersion;
  Vrek_Version_t backendApiVersion;
  const char* socVersion;
  Vrek_Version_t hwInfoBlobVersion; /* versions 1 and 2 only */
  Vrek_Version_t contextBlobVersion;
  uint32_t hwInfoBlobSize; /* versions 1 and 2 only */
  void* hwInfoBlob;        /* versions 1 and 2 only */
  uint64_t contextBlobSize;
  uint32_t numContextTensors;
  Vrek_Tensor_t* contextTensors;
  uint32_t numGraphs;
  VrekSystemContext_GraphInfo_t* graphs;

  /* From version 2; may be null. */
  VrekDevice_PlatformInfo_t* platformInfo;

  /* From version 3. */
  uint32_t contextMetadataSize;
  void* contextMetadata; /* bytes specific to the backend */
  uint32_t socModel;
} VrekSystemContext_BinaryInfo_t;
