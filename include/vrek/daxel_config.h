/* The records that this backend expects behind the "custom" options of graphs, contexts and devices. */
#pragma once

#include <stdint.h>
#include <vrek/common.h>
#include <vrek/op_config.h>

/* ---- Graphs ---- */

typedef uint32_t VrekDaxelGraph_ConfigOption_t;
enum {
  VREK_DAXEL_GRAPH_CONFIG_OPTIMIZATION = 1,
  VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB = 3,
  VREK_DAXEL_GRAPH_CONFIG_FOLD_RELU_OFF = 4,
  VREK_DAXEL_GRAPH_CONFIG_SHORT_DEPTH_CONV_OFF = 5,
  VREK_DAXEL_GRAPH_CONFIG_NUM_SORVIK_THREADS = 6,
  VREK_DAXEL_GRAPH_CONFIG_FINALIZE_OPTION = 7,
  VREK_DAXEL_GRAPH_CONFIG_NUM_CORES = 8, /* graphs run on one core here, whatever is asked */
  VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_BYTES = 10,
  VREK_DAXEL_GRAPH_CONFIG_DULMAR_OP_BOUNDING = 11,
  VREK_DAXEL_GRAPH_CONFIG_MONOLITHIC_LSTM = 17,
  VREK_DAXEL_GRAPH_CONFIG_PRECISION_COMPENSATION = 18,
  VREK_DAXEL_GRAPH_CONFIG_UNKNOWN = 0x7FFFFFFF,
};

/* The types from 64 on tune the scheduler of the graph's preparation. */
enum {
  VREK_DAXEL_GRAPH_OPTIMIZATION_LEVEL = 3,
  VREK_DAXEL_GRAPH_OPTIMIZATION_KEBO = 4,
  VREK_DAXEL_GRAPH_OPTIMIZATION_SLC_ALLOCATE = 7,
  VREK_DAXEL_GRAPH_OPTIMIZATION_VTCM_RETENTION = 8,
  VREK_DAXEL_GRAPH_OPTIMIZATION_CACHED_WEIGHTS = 9,
};

typedef struct {
  uint32_t type;
  float value;
} VrekDaxelGraph_Optimization_t;

/* Any option of the graph runtime, by name. */
typedef struct {
  const char* name;
  Vrek_Scalar_t value;
} VrekDaxelGraph_FinalizeOption_t;

typedef struct {
  VrekDaxelGraph_ConfigOption_t option; /* selects the member below */
  union {
    VrekDaxelGraph_Optimization_t optimization;
    uint32_t vtcmSize;
    uint64_t numSorvikThreads;
    VrekDaxelGraph_FinalizeOption_t finalizeOption;
    uint32_t numCores;
    uint64_t dulmarOpBounding;
    uint8_t flag; /* for the options that are on or off */
  };
} VrekDaxelGraph_CustomConfig_t;

/* ---- Contexts ---- */

typedef uint32_t VrekDaxelContext_ConfigOption_t;
enum {
  VREK_DAXEL_CONTEXT_CONFIG_SHARE_RESOURCES = 5,
  VREK_DAXEL_CONTEXT_CONFIG_PREPARE_ONLY = 7,
  VREK_DAXEL_CONTEXT_CONFIG_RESOURCE_SHARING_MODE = 10,
  VREK_DAXEL_CONTEXT_CONFIG_CONCURRENT_RESOURCE_SHARING = 12,
  VREK_DAXEL_CONTEXT_CONFIG_REUSED_IO_LIMIT = 17,
};

/* The contexts of a group have one priority, and share their spill-fill and VTCM backup buffers. */
typedef struct {
  Vrek_ContextHandle_t firstContext; /* null founds a group */
  uint64_t spillFillSize;            /* the founder's: enough for every graph of the group */
} VrekDaxelContext_GroupRegistration_t;

typedef struct {
  VrekDaxelContext_ConfigOption_t option; /* selects the member below */
  union {
    uint8_t flag; /* for the options that are on or off */
    uint8_t resourceSharingMode;
    VrekDaxelContext_GroupRegistration_t groupRegistration;
    uint64_t reusedIoLimitMb;
  };
} VrekDaxelContext_CustomConfig_t;

typedef uint32_t VrekDaxelContext_PropertyOption_t;
enum {
  VREK_DAXEL_CONTEXT_PROPERTY_BUFFER_ALIGNMENT = 1,
  VREK_DAXEL_CONTEXT_PROPERTY_MAX_SPILL_FILL_SIZE = 2,
  VREK_DAXEL_CONTEXT_PROPERTY_WEIGHTS_SIZE = 3,
  VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FD_COUNT = 4,
  VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FDS = 5,
  VREK_DAXEL_CONTEXT_PROPERTY_VTCM_BACKUP_SIZE = 6,
  VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_BUFFERS = 7,
};

typedef struct {
  int32_t fd;
  uint64_t weightOffset;
  uint64_t weightSize;
} VrekDaxelContext_DetachableBuffer_t;

typedef struct {
  VrekDaxelContext_PropertyOption_t option; /* selects the member below; the arrays are the client's */
  union {
    uint64_t value;
    int32_t* fds;
    VrekDaxelContext_DetachableBuffer_t* buffers;
  };
} VrekDaxelContext_CustomProperty_t;

/* Graphs of one group load their adapters into the same buffer. */
typedef struct {
  const char* const* graphNames;
  uint32_t numGraphs;
} VrekDaxelContext_LoraPreloadGroup_t;

typedef struct {
  const VrekDaxelContext_LoraPreloadGroup_t* groups;
  uint32_t numGroups;
} VrekDaxelContext_LoraPreloadGroups_t;

/* ---- Devices ---- */

enum {
  VREK_DAXEL_CORE_TYPE_NSP = 0,
  VREK_DAXEL_CORE_TYPE_MAX = 1,
};

enum {
  VREK_DAXEL_DEVICE_TYPE_ON_CHIP = 0,
  VREK_DAXEL_DEVICE_TYPE_OFF_CHIP = 1,
};

/* What `deviceInfoExtension` of a hardware device points to. */
typedef struct {
  uint32_t deviceType;
  uint32_t vtcmSizeInMb;
  uint32_t socModel;
  uint8_t supportsSignedPd;
  uint8_t supportsKebo;
  uint32_t dspArch;
} VrekDaxelDevice_InfoExtension_t;

typedef uint32_t VrekDaxelDevice_ConfigOption_t;
enum {
  VREK_DAXEL_DEVICE_CONFIG_SOC = 0,
  VREK_DAXEL_DEVICE_CONFIG_ARCH = 1,
  VREK_DAXEL_DEVICE_CONFIG_SIGNED_PD = 2,
  VREK_DAXEL_DEVICE_CONFIG_UID = 6,
  VREK_DAXEL_DEVICE_CONFIG_EXTENSION = 0x7FFF0000,
};

typedef struct {
  uint32_t version; /* 1 */
  uint32_t reserved;
  const char* name; /* written by the backend */
} VrekDaxelDevice_Extension_t;

typedef struct {
  VrekDaxelDevice_ConfigOption_t option; /* selects the member below */
  union {
    uint32_t value;
    VrekDaxelDevice_Extension_t* extension;
  };
} VrekDaxelDevice_CustomConfig_t;
