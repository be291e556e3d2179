/* A context holds graphs that share weights and memory. It is usually made from a context binary. */
#pragma once

#include <vrek/common.h>
#include <vrek/priority.h>

typedef uint32_t VrekContext_ConfigOption_t;
enum {
  VREK_CONTEXT_CONFIG_OPTION_CUSTOM = 0,
  VREK_CONTEXT_CONFIG_OPTION_PRIORITY = 1,
  VREK_CONTEXT_CONFIG_OPTION_ERROR_REPORTING = 2,
  VREK_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH = 4,
  VREK_CONTEXT_CONFIG_ENABLE_GRAPHS = 5,
  VREK_CONTEXT_CONFIG_MEMORY_LIMIT_HINT = 6,
  VREK_CONTEXT_CONFIG_PERSISTENT_BINARY = 7,
  VREK_CONTEXT_CONFIG_BINARY_COMPATIBILITY = 8,
  VREK_CONTEXT_CONFIG_DEFER_GRAPH_INIT = 9,
  VREK_CONTEXT_CONFIG_GRAPH_RETENTION_ORDER = 10,
};

typedef struct {
  uint32_t reportingLevel;
  uint32_t reserved;
} Vrek_ErrorReportingConfig_t;

enum { VREK_CONTEXT_ASYNC_QUEUE_DEPTH_NUMERIC = 0 };

typedef struct {
  uint32_t type;
  uint32_t depth;
} VrekContext_AsyncQueueDepth_t;

typedef struct {
  VrekContext_ConfigOption_t option; /* selects the member below */
  union {
    void* customConfig; /* a VrekDaxelContext_CustomConfig_t */
    Vrek_Priority_t priority;
    Vrek_ErrorReportingConfig_t errorConfig;
    VrekContext_AsyncQueueDepth_t asyncQueueDepth;
    const char* const* enableGraphs; /* names, ended by null */
    uint64_t memoryLimitHint;
    uint8_t isPersistentBinary;
    uint32_t binaryCompatibility;
    uint8_t deferGraphInit;
    const char* const* graphRetentionOrder; /* names, ended by null */
  };
} VrekContext_Config_t;

enum { VREK_CONTEXT_PROPERTY_OPTION_CUSTOM = 0 };

typedef struct {
  uint32_t option;
  void* customProperty; /* a VrekDaxelContext_CustomProperty_t */
} VrekContext_Property_t;

/* ---- Creation from a binary whose weights the client supplies on request ---- */

typedef struct {
  uint64_t offset;
  uint64_t size;
} Vrek_ContextBinaryDataRequest_t;

typedef struct {
  int32_t fd;
  void* data;
  uint64_t size;
} Vrek_ContextBinaryDmaDataMem_t;

typedef struct {
  Vrek_ContextBinaryDmaDataMem_t memory;
  uint64_t dataOffset; /* where in the memory the requested bytes start */
} Vrek_ContextBinaryDmaDataResponse_t;

enum { VREK_CONTEXT_CALLBACK_DMA_BUFFER = 2 };
enum { VREK_CONTEXT_CALLBACK_VERSION_1 = 1 };

typedef struct {
  uint32_t type;
  uint32_t version;
  Vrek_ErrorHandle_t (*provideData)(Vrek_ContextBinaryDataRequest_t request,
                                    Vrek_ContextBinaryDmaDataResponse_t* response, void* userData);
  Vrek_ErrorHandle_t (*releaseData)(Vrek_ContextBinaryDmaDataMem_t memory, void* userData);
  void* userData;
} Vrek_ContextBinaryCallback_t;

/* ---- Creation of several contexts in one call ---- */

typedef uint32_t VrekContext_createFromBinaryAsyncNotifyType_t;
enum {
  VREK_CONTEXT_NOTIFY_TYPE_GRAPH = 0,
  VREK_CONTEXT_NOTIFY_TYPE_CONTEXT = 1,
};

typedef void (*VrekContext_NotifyFn_t)(Vrek_ContextHandle_t context, Vrek_GraphHandle_t graph, const char* graphName,
                                       VrekContext_createFromBinaryAsyncNotifyType_t type, void* notifyParam,
                                       Vrek_ErrorHandle_t status);

typedef struct {
  const VrekContext_Config_t** configs;
  const void* binaryBuffer;
  uint64_t binaryBufferSize;
  Vrek_ProfileHandle_t profile;
  VrekContext_NotifyFn_t notifyFunc;
  void* notifyParam;
} VrekContext_ParamsV1_t;

typedef struct {
  VrekContext_ParamsV1_t base;
  const Vrek_ContextBinaryCallback_t* binaryCallback; /* may be null */
} VrekContext_ParamsV2_t;

enum {
  VREK_CONTEXT_PARAMS_VERSION_1 = 1,
  VREK_CONTEXT_PARAMS_VERSION_2 = 2,
};

typedef struct {
  uint32_t version; /* selects the member below */
  union {
    VrekContext_ParamsV1_t v1;
    const VrekContext_ParamsV2_t* v2;
  };
} VrekContext_Params_t;
