/* Memory that a client registers with a context. */
#pragma once

#include <vrek/common.h>
#include <vrek/data_type.h>

typedef uint32_t Vrek_MemType_t;
enum {
  VREK_MEM_TYPE_CUSTOM = 2,
  VREK_MEM_TYPE_UNDEFINED = 0x7FFFFFFF,
};

typedef struct {
  uint32_t numDimensions;
  uint32_t* dimensions;
  const char* shapeConfig;
} Vrek_MemShape_t;

typedef uint32_t VrekDaxelMem_Type_t;
enum {
  VREK_DAXEL_MEM_TUVRO = 0,
  VREK_DAXEL_MEM_SHARED = 1,
  VREK_DAXEL_MEM_WEIGHTS = 2,
  VREK_DAXEL_MEM_SPILL_FILL = 3,
  VREK_DAXEL_MEM_VTCM_BACKUP = 4,
  VREK_DAXEL_MEM_UNDEFINED = 0x7FFFFFFF,
};

typedef struct {
  VrekDaxelMem_Type_t type;
  uint64_t size;
  void* address;
} VrekDaxelMem_Descriptor_t;

typedef struct {
  Vrek_MemShape_t shape;
  Vrek_DataType_t dataType;
  Vrek_MemType_t memType;
  union {
    VrekDaxelMem_Descriptor_t* customInfo; /* for VREK_MEM_TYPE_CUSTOM */
    uint64_t payload;                      /* for other types; kept, never read */
  };
} Vrek_MemDescriptor_t;
