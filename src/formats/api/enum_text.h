// The texts of the API's enumerations, for logs and textual configuration. A value's text is its constant's name.
#pragma once

#include <vrek/binary_info.h>
#include <vrek/priority.h>
#include <vrek/property.h>

#include <string_view>

namespace vrek {

// The UNDEFINED value of every enumeration.
inline constexpr uint32_t kUndefined = 0x7FFFFFFF;

// A value without a text gives "UNKNOWN".
const char* dataTypeToString(Vrek_DataType_t type);
const char* tensorTypeToString(Vrek_TensorType_t type);
const char* tensorVersionToString(Vrek_TensorVersion_t version);
const char* tensorMemTypeToString(Vrek_TensorMemType_t type);  // RETRIEVE_RAW has none
const char* dataFormatToString(Vrek_TensorDataFormat_t format);
const char* sparseLayoutToString(Vrek_SparseLayout_t layout);
const char* platformInfoVersionToString(uint32_t version);
const char* hardwareDeviceInfoVersionToString(uint32_t version);
const char* coreInfoVersionToString(uint32_t version);
const char* contextBinaryInfoVersionToString(uint32_t version);
const char* contextGraphInfoVersionToString(uint32_t version);
const char* definitionToString(Vrek_Definition_t definition);
const char* quantEncodingToString(Vrek_QuantizationEncoding_t encoding);
const char* encodingMappingToString(Vrek_EncodingMapping_t mapping);
const char* floatEncodingToString(Vrek_FloatEncoding_t encoding);
const char* priorityToString(Vrek_Priority_t priority);
const char* propertyToString(VrekProperty_Key_t key);

// Texts are compared exactly. One that matches nothing gives UNDEFINED, unless noted.
Vrek_DataType_t stringToDataType(std::string_view text);      // also takes short texts such as "uint8"
Vrek_TensorType_t stringToTensorType(std::string_view text);  // does not take the optional types
Vrek_TensorVersion_t stringToTensorVersion(std::string_view text);
Vrek_TensorMemType_t stringToTensorMemType(std::string_view text);
Vrek_TensorDataFormat_t stringToDataFormat(std::string_view text);  // otherwise FLAT_BUFFER
uint32_t stringToContextGraphInfoVersion(std::string_view text);
Vrek_Definition_t stringToDefinition(std::string_view text);
Vrek_QuantizationEncoding_t stringToQuantEncoding(std::string_view text);
Vrek_EncodingMapping_t stringToEncodingMapping(std::string_view text);
Vrek_FloatEncoding_t stringToFloatEncoding(std::string_view text);
Vrek_Priority_t stringToPriority(std::string_view text);  // otherwise DEFAULT

// The priority itself if it is one of the named ones, and UNDEFINED otherwise.
Vrek_Priority_t sanitizePriority(uint32_t priority);

}  // namespace vrek
