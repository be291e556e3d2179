/* How the integer codes of a tensor map to real numbers: real = scale * (code + offset). The encodings differ in which
 * elements share a scale and an offset. */
#pragma once

#include <stdint.h>

/* Who chose the parameters. */
typedef uint32_t Vrek_Definition_t;
enum {
  VREK_DEFINITION_IMPL_GENERATED = 0,
  VREK_DEFINITION_DEFINED = 1,
  VREK_DEFINITION_UNDEFINED = 0x7FFFFFFF,
};

typedef uint32_t Vrek_QuantizationEncoding_t;
enum {
  VREK_QUANTIZATION_ENCODING_SCALE_OFFSET = 0,
  VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET = 1,
  VREK_QUANTIZATION_ENCODING_BW_SCALE_OFFSET = 2,
  VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET = 3,
  VREK_QUANTIZATION_ENCODING_BLOCK = 4,
  VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION = 5,
  VREK_QUANTIZATION_ENCODING_VECTOR = 6,
  VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED = 8,
  VREK_QUANTIZATION_ENCODING_BW_BLOCK_MAPPED = 9,
  VREK_QUANTIZATION_ENCODING_BW_BLOCKWISE_EXPANSION_MAPPED = 10,
  VREK_QUANTIZATION_ENCODING_BW_FLOAT_BLOCK = 11,
  VREK_QUANTIZATION_ENCODING_MICROSCALING = 12,
  VREK_QUANTIZATION_ENCODING_UNDEFINED = 0x7FFFFFFF,
};

typedef uint32_t Vrek_EncodingMapping_t;
enum {
  VREK_QUANTIZATION_ENCODING_MAPPING_STANDARD_SYMMETRIC = 0,
  VREK_QUANTIZATION_ENCODING_MAPPING_ASYMMETRIC_PLUS_ONE = 1,
  VREK_QUANTIZATION_ENCODING_MAPPING_LINEAR_SYMMETRIC_EXCLUDE_ZERO = 2,
  VREK_QUANTIZATION_ENCODING_MAPPING_UNDEFINED = 0x7FFFFFFF,
};

typedef uint32_t Vrek_FloatEncoding_t;
enum {
  VREK_FLOAT_ENCODING_MXFP8_E5M2 = 0,
  VREK_FLOAT_ENCODING_MXFP8_E4M3 = 1,
  VREK_FLOAT_ENCODING_MXFP6_E3M2 = 2,
  VREK_FLOAT_ENCODING_MXFP6_E2M3 = 3,
  VREK_FLOAT_ENCODING_MXFP4_E2M1 = 4,
  VREK_FLOAT_ENCODING_UNDEFINED = 0x7FFFFFFF,
};

typedef uint32_t Vrek_BlockScaleStorage_t;
enum {
  VREK_BLOCK_SCALE_STORAGE_8 = 0,
  VREK_BLOCK_SCALE_STORAGE_16 = 1,
  VREK_BLOCK_SCALE_STORAGE_UNDEFINED = 0x7FFFFFFF,
};

/* One pair for the whole tensor. */
typedef struct {
  float scale;
  int32_t offset;
} Vrek_ScaleOffset_t;

/* One pair for each index along an axis. */
typedef struct {
  int32_t axis;
  uint32_t numScaleOffsets;
  Vrek_ScaleOffset_t* scaleOffsets;
} Vrek_AxisScaleOffset_t;

/* The "Bw" encodings are for codes narrower than the data type that holds them. */
typedef struct {
  uint32_t bitwidth;
  float scale;
  int32_t offset;
} Vrek_BwScaleOffset_t;

typedef struct {
  uint32_t bitwidth;
  int32_t axis;
  uint32_t numElements;
  float* scales;
  int32_t* offsets; /* may be null */
} Vrek_BwAxisScaleOffset_t;

typedef struct {
  uint32_t bitwidth;
  int32_t axis;
  Vrek_EncodingMapping_t encodingMapping;
  uint32_t numElements;
  float* scales;
  int32_t* offsets; /* may be null */
} Vrek_BwAxisScaleOffsetMapped_t;

/* One pair for each block of the tensor. */
typedef struct {
  uint32_t* blockSizes; /* one for each dimension */
  Vrek_ScaleOffset_t* scaleOffsets;
} Vrek_BlockEncoding_t;

/* One pair for each channel, refined by an integer factor for each block of the channel. */
typedef struct {
  int32_t axis;
  Vrek_ScaleOffset_t* scaleOffsets;
  uint32_t numBlocksPerAxis;
  uint32_t blockScaleBitwidth;
  Vrek_BlockScaleStorage_t blockScaleStorage;
  void* blockScales; /* uint8_t or uint16_t, as the storage type says */
} Vrek_BlockwiseExpansion_t;

/* Codes that select vectors from a table, on top of a per-axis encoding. */
typedef struct {
  Vrek_BwAxisScaleOffset_t perAxis;
  uint32_t tableWords[2]; /* the table's description, which the backend carries without interpreting it */
  uint8_t tableBytes[3];
} Vrek_VectorEncoding_t;

typedef struct {
  Vrek_Definition_t definition;
  Vrek_QuantizationEncoding_t encoding; /* selects the member below */
  union {
    Vrek_ScaleOffset_t scaleOffset;
    Vrek_AxisScaleOffset_t axisScaleOffset;
    Vrek_BwScaleOffset_t bwScaleOffset;
    Vrek_BwAxisScaleOffset_t bwAxisScaleOffset;
    Vrek_BlockEncoding_t block;
    Vrek_BlockwiseExpansion_t* blockwiseExpansion;
    Vrek_VectorEncoding_t* vector;
    Vrek_BwAxisScaleOffsetMapped_t* bwAxisScaleOffsetMapped;
  };
} Vrek_QuantizeParams_t;
