// Which values of the API's enumerations a stored tensor can hold. Any other becomes UNDEFINED.
//
// Each rule is its own inverse, so one function serves writing and reading.
#pragma once

#include "formats/api/data_types.h"
#include "formats/api/enum_text.h"

namespace vrek {

constexpr uint32_t keepUpTo(uint32_t last, uint32_t value) { return value <= last ? value : kUndefined; }

// The format has the two optional one-way types in the opposite order.
constexpr uint32_t metaTensorType(uint32_t type) {
  if (type == VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE) return VREK_TENSOR_TYPE_OPTIONAL_APP_READ;
  if (type == VREK_TENSOR_TYPE_OPTIONAL_APP_READ) return VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE;
  return keepUpTo(VREK_TENSOR_TYPE_OPTIONAL_APP_READWRITE, type);
}

inline uint32_t metaDataType(uint32_t type) {
  const uint32_t bits = getDataTypeBitWidth(type);
  const bool kept = (isIntegerDataType(type) && bits >= 8) || isFloatDataType(type) ||
                    (isFixedPointDataType(type) && bits >= 4) || type == VREK_DATATYPE_BOOL_8 ||
                    type == VREK_DATATYPE_STRING;
  return kept ? type : kUndefined;
}

constexpr uint32_t metaDefinition(uint32_t definition) { return keepUpTo(VREK_DEFINITION_DEFINED, definition); }
constexpr uint32_t metaMemType(uint32_t type) { return keepUpTo(VREK_TENSORMEMTYPE_MEMHANDLE, type); }
constexpr uint32_t metaSparseLayout(uint32_t layout) { return keepUpTo(VREK_SPARSE_LAYOUT_HYBRID_COO, layout); }

constexpr uint32_t metaQuantEncoding(uint32_t encoding) {
  if (encoding == VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED) return encoding;
  return keepUpTo(VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET, encoding);
}

constexpr uint32_t metaEncodingMapping(uint32_t mapping) {
  return keepUpTo(VREK_QUANTIZATION_ENCODING_MAPPING_LINEAR_SYMMETRIC_EXCLUDE_ZERO, mapping);
}

}  // namespace vrek
