/* The description of one operation of a graph. The records own nothing that they point to. */
#pragma once

#include <stdint.h>
#include <vrek/tensor.h>

typedef struct {
  Vrek_DataType_t dataType; /* selects the member below; both float types use floatValue */
  union {
    int8_t int8Value;
    int16_t int16Value;
    int32_t int32Value;
    int64_t int64Value;
    uint8_t uint8Value;
    uint16_t uint16Value;
    uint32_t uint32Value;
    uint64_t uint64Value;
    float floatValue;
    uint8_t boolValue;
    const char* stringValue;
  };
} Vrek_Scalar_t;

typedef uint32_t Vrek_ParamType_t;
enum {
  VREK_PARAMTYPE_SCALAR = 0,
  VREK_PARAMTYPE_TENSOR = 1,
};

typedef struct {
  Vrek_ParamType_t paramType; /* selects the member below */
  const char* name;
  union {
    Vrek_Scalar_t scalar;
    Vrek_Tensor_t tensor;
  };
} Vrek_Param_t;

enum { VREK_OPCONFIG_VERSION_1 = 1 };

typedef struct {
  uint32_t version;
  const char* name;
  const char* packageName;
  const char* typeName;
  uint32_t numParams;
  Vrek_Param_t* params;
  uint32_t numInputs;
  Vrek_Tensor_t* inputs;
  uint32_t numOutputs;
  Vrek_Tensor_t* outputs;
} Vrek_OpConfig_t;
