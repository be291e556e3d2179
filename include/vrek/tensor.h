/* The description of a tensor that clients and the backend exchange. The record owns nothing that it points to. */
#pragma once

#include <stdint.h>
#include <vrek/data_type.h>
#include <vrek/quantization.h>

/* The typedef, not the enum, fixes the field at 32 bits, since a C compiler may choose the size of
   an enum. A zero-filled record has version 0, which is none of these, so the version must be set. */
typedef uint32_t Vrek_TensorVersion_t;
enum {
  VREK_TENSOR_VERSION_1 = 1,
  VREK_TENSOR_VERSION_2 = 2,
  VREK_TENSOR_VERSION_UNDEFINED = 0x7FFFFFFF,
};

/* The tensor's role in its graph. The application writes inputs and reads outputs. */
typedef uint32_t Vrek_TensorType_t;
/* These are plain values, not flags: STATIC is 4 and UPDATEABLE_STATIC is 6, but a test for bit 4
   would also match NULL, which is 5. A zero-filled record reads as APP_WRITE. */
enum {
  VREK_TENSOR_TYPE_APP_WRITE = 0,
  VREK_TENSOR_TYPE_APP_READ = 1,
  VREK_TENSOR_TYPE_APP_READWRITE = 2,
  VREK_TENSOR_TYPE_NATIVE = 3,
  VREK_TENSOR_TYPE_STATIC = 4,
  VREK_TENSOR_TYPE_NULL = 5,
  VREK_TENSOR_TYPE_UPDATEABLE_STATIC = 6,
  VREK_TENSOR_TYPE_UPDATEABLE_NATIVE = 7,
  VREK_TENSOR_TYPE_UPDATEABLE_APP_WRITE = 8,
  VREK_TENSOR_TYPE_UPDATEABLE_APP_READ = 9,
  VREK_TENSOR_TYPE_UPDATEABLE_APP_READWRITE = 10,
  VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE = 11,
  VREK_TENSOR_TYPE_OPTIONAL_APP_READ = 12,
  VREK_TENSOR_TYPE_OPTIONAL_APP_READWRITE = 13,
  VREK_TENSOR_TYPE_UNDEFINED = 0x7FFFFFFF,
};

/* How the elements lie in memory. The Pakro formats are compressed image frames. */
typedef uint32_t Vrek_TensorDataFormat_t;
/* The value 2 is unused, so a table indexed by format needs a gap there. Where a frame has
   separate planes, Y and UV follow the whole frame: P010 is 12, its Y plane 13 and its UV plane
   14. */
enum {
  VREK_TENSOR_DATA_FORMAT_FLAT_BUFFER = 0,
  VREK_TENSOR_DATA_FORMAT_SPARSE = 1,
  VREK_TENSOR_DATA_FORMAT_MX = 3,
  VREK_TENSOR_DATA_FORMAT_PAKRO_RGBA8888 = 4,
  VREK_TENSOR_DATA_FORMAT_PAKRO_NV12 = 5,
  VREK_TENSOR_DATA_FORMAT_PAKRO_NV12_Y = 6,
  VREK_TENSOR_DATA_FORMAT_PAKRO_NV12_UV = 7,
  VREK_TENSOR_DATA_FORMAT_DULMAR_WEIGHT_LAYOUT = 8,
  VREK_TENSOR_DATA_FORMAT_PAKRO_NV124R = 9,
  VREK_TENSOR_DATA_FORMAT_PAKRO_NV124R_Y = 10,
  VREK_TENSOR_DATA_FORMAT_PAKRO_NV124R_UV = 11,
  VREK_TENSOR_DATA_FORMAT_PAKRO_P010 = 12,
  VREK_TENSOR_DATA_FORMAT_PAKRO_P010_Y = 13,
  VREK_TENSOR_DATA_FORMAT_PAKRO_P010_UV = 14,
  VREK_TENSOR_DATA_FORMAT_PAKRO_P016 = 15,
  VREK_TENSOR_DATA_FORMAT_PAKRO_P016_Y = 16,
  VREK_TENSOR_DATA_FORMAT_PAKRO_P016_UV = 17,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TP10 = 18,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TP10_Y = 19,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TP10_UV = 20,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TBAYER10_1X1 = 21,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TBAYER10_2X2 = 22,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TBAYER10_3X3 = 23,
  VREK_TENSOR_DATA_FORMAT_PAKRO_TBAYER10_4X4 = 24,
  /* BAYER16 has no 3X3 entry, so each bit depth takes three values: 14BPS starts at 25 + 2 * 3 =
     31. */
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_10BPS_1X1 = 25,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_10BPS_2X2 = 26,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_10BPS_4X4 = 27,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_12BPS_1X1 = 28,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_12BPS_2X2 = 29,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_12BPS_4X4 = 30,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_14BPS_1X1 = 31,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_14BPS_2X2 = 32,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_14BPS_4X4 = 33,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_16BPS_1X1 = 34,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_16BPS_2X2 = 35,
  VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_16BPS_4X4 = 36,
};

typedef uint32_t Vrek_TensorMemType_t;
enum {
  VREK_TENSORMEMTYPE_RAW = 0,
  VREK_TENSORMEMTYPE_MEMHANDLE = 1,
  VREK_TENSORMEMTYPE_RETRIEVE_RAW = 2,
  VREK_TENSORMEMTYPE_UNDEFINED = 0x7FFFFFFF,
};

typedef uint32_t Vrek_SparseLayout_t;
enum {
  VREK_SPARSE_LAYOUT_HYBRID_COO = 0,
  VREK_SPARSE_LAYOUT_UNDEFINED = 0x7FFFFFFF,
};

typedef struct {
  void* data;
  uint32_t dataSize;
} Vrek_ClientBuffer_t;

typedef struct {
  Vrek_SparseLayout_t layout;
  uint32_t numSpecifiedElements;
  uint32_t numSparseDimensions;
} Vrek_SparseParams_t;

/* Copying this struct copies pointers only. The name, dimensions, data and quantization tables
   stay shared, so they must outlive every copy in use. */
typedef struct {
  Vrek_TensorVersion_t version;
  uint32_t id;
  const char* name;
  Vrek_TensorType_t type;
  Vrek_TensorDataFormat_t dataFormat;
  Vrek_DataType_t dataType;
  Vrek_QuantizeParams_t quantizeParams;
  /* Gives the length of dimensions, and also of isDynamicDimension when that is not null. */
  uint32_t rank;
  uint32_t* dimensions;
  Vrek_TensorMemType_t memType; /* selects the member below */
  /* The members share their storage, so a memType that does not match what was stored makes a
     reader take a handle for a data pointer. Set both together. */
  union {
    Vrek_ClientBuffer_t clientBuf;
    void* memHandle; /* from memory registration */
    void* retrieveRaw;
  };

  /* Version 2 only. */
  uint8_t* isDynamicDimension; /* one flag for each dimension, or null */
  Vrek_SparseParams_t sparseParams;
  uint8_t isProduced;
} Vrek_Tensor_t;
