#include "backend/translation/op_config_translation.h"

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

using kivra::DType;

// Plain integers narrower than a word, and truth values, are codes with a step of 1.
constexpr std::pair<Vrek_DataType_t, DType> kDataTypes[] = {
    {VREK_DATATYPE_INT_8, DType::QInt8},
    {VREK_DATATYPE_INT_16, DType::QInt16},
    {VREK_DATATYPE_INT_32, DType::Int32},
    {VREK_DATATYPE_INT_64, DType::Int64},
    {VREK_DATATYPE_UINT_8, DType::QUInt8},
    {VREK_DATATYPE_UINT_16, DType::QUInt16},
    {VREK_DATATYPE_UINT_32, DType::Int32},
    {VREK_DATATYPE_UINT_64, DType::Int64},
    {VREK_DATATYPE_FLOAT_16, DType::Float16},
    {VREK_DATATYPE_BFLOAT_16, DType::BFloat16},
    {VREK_DATATYPE_FLOAT_32, DType::Float32},
    {VREK_DATATYPE_SFIXED_POINT_8, DType::QInt8},
    {VREK_DATATYPE_SFIXED_POINT_16, DType::QInt16},
    {VREK_DATATYPE_SFIXED_POINT_32, DType::QInt32},
    {VREK_DATATYPE_UFIXED_POINT_8, DType::QUInt8},
    {VREK_DATATYPE_UFIXED_POINT_16, DType::QUInt16},
    {VREK_DATATYPE_BOOL_8, DType::QUInt8},
};

}  // namespace

DType mapVrekDataTypeToDaxel(Vrek_DataType_t type) {
  for (const auto& [apiType, runtimeType] : kDataTypes) {
    if (apiType == type) return runtimeType;
  }
  return DType::UNKNOWN;
}

Status checkTensorDataType(Vrek_DataType_t type) {
  if (mapVrekDataTypeToDaxel(type) != DType::UNKNOWN) return VREK_SUCCESS;
  return API_FAIL(VREK_TENSOR_ERROR_INVALID_TENSOR_PARAM, "tensor datatype %u not supported\n", type);
}

std::optional<uint32_t> classifyInputDefinition(Vrek_TensorType_t type, uint32_t constNodeId) {
  switch (type) {
    case VREK_TENSOR_TYPE_APP_WRITE:
    case VREK_TENSOR_TYPE_APP_READWRITE:
    case VREK_TENSOR_TYPE_UPDATEABLE_APP_WRITE:
    case VREK_TENSOR_TYPE_UPDATEABLE_APP_READWRITE:
      return kGraphInputDefinition;
    case VREK_TENSOR_TYPE_APP_READ:
    case VREK_TENSOR_TYPE_NATIVE:
    case VREK_TENSOR_TYPE_UPDATEABLE_NATIVE:
    case VREK_TENSOR_TYPE_UPDATEABLE_APP_READ:
      return kComputedDefinition;
    case VREK_TENSOR_TYPE_STATIC:
    case VREK_TENSOR_TYPE_UPDATEABLE_STATIC:
      return constNodeId;
    case VREK_TENSOR_TYPE_NULL:
      return kNullDefinition;
    default:
      return std::nullopt;
  }
}

Status constructCommonNode(DaxelGraph&, const Vrek_OpConfig_t&, uint32_t&) { return VREK_COMMON_ERROR_NOT_SUPPORTED; }

Status constructSubgraphConst(DaxelGraph&, const Vrek_Tensor_t&, uint32_t&) { return VREK_COMMON_ERROR_NOT_SUPPORTED; }

Status addQuantConstNodes(DaxelGraph&, const Vrek_Tensor_t&, QuantizationNodes&) {
  return VREK_COMMON_ERROR_NOT_SUPPORTED;
}

}  // namespace vrek::daxel
