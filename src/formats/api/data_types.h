// Kinds and sizes of the API's data types. A value that names no type is of no kind and has size 0, as has STRING.
#pragma once

#include <vrek/data_type.h>

namespace vrek {

bool isSignedIntDataType(Vrek_DataType_t type);
bool isUnsignedIntDataType(Vrek_DataType_t type);
bool isIntegerDataType(Vrek_DataType_t type);
bool isFloatDataType(Vrek_DataType_t type);  // 16 bits and wider only
bool isSignedFixedPointDataType(Vrek_DataType_t type);
bool isUnsignedFixedPointDataType(Vrek_DataType_t type);
bool isFixedPointDataType(Vrek_DataType_t type);

uint32_t getDataTypeBitWidth(Vrek_DataType_t type);
float getDataTypeSizeInBytes(Vrek_DataType_t type);
uint32_t getDataTypeByteCount(Vrek_DataType_t type);  // rounded up

}  // namespace vrek
