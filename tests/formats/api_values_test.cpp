#include <gtest/gtest.h>

#include "formats/api/tensor_size.h"
#include "formats/context_binary/stored_enums.h"

namespace vrek {
namespace {

TEST(EnumText, NamesValuesByTheirNumbers) {
  EXPECT_STREQ(dataTypeToString(0x0226), "VREK_DATATYPE_BFLOAT_16");
  EXPECT_STREQ(dataTypeToString(0x0202), "UNKNOWN");
  EXPECT_STREQ(tensorTypeToString(12), "VREK_TENSOR_TYPE_OPTIONAL_APP_READ");
  EXPECT_STREQ(dataFormatToString(2), "UNKNOWN");
  EXPECT_STREQ(dataFormatToString(36), "VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_16BPS_4X4");
  EXPECT_STREQ(quantEncodingToString(12), "VREK_QUANTIZATION_ENCODING_MICROSCALING");
  EXPECT_STREQ(priorityToString(100), "VREK_PRIORITY_NORMAL");
  EXPECT_STREQ(propertyToString(211), "VREK_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_WITH_SIGNALS");
  EXPECT_STREQ(tensorMemTypeToString(2), "UNKNOWN");
  EXPECT_STREQ(hardwareDeviceInfoVersionToString(2), "UNKOWN");
}

TEST(EnumText, ReadsExactTextsOnly) {
  EXPECT_EQ(stringToDataType("double"), 0x0264u);
  EXPECT_EQ(stringToDataType("ufixed16"), 0x0416u);
  EXPECT_EQ(stringToDataType("VREK_DATATYPE_BOOL_8"), 0x0508u);
  EXPECT_EQ(stringToDataType("Float"), kUndefined);
  EXPECT_EQ(stringToTensorType("VREK_TENSOR_TYPE_UPDATEABLE_APP_READWRITE"), 10u);
  EXPECT_EQ(stringToTensorType("VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE"), kUndefined);
  EXPECT_EQ(stringToTensorMemType("VREK_TENSORMEMTYPE_RETRIEVE_RAW"), 2u);
  EXPECT_EQ(stringToDataFormat("sparse"), 0u);
  EXPECT_EQ(stringToPriority("urgent"), 100u);
  EXPECT_EQ(stringToPriority("VREK_PRIORITY_UNDEFINED"), kUndefined);
  EXPECT_EQ(sanitizePriority(150), 150u);
  EXPECT_EQ(sanitizePriority(250), kUndefined);
}

TEST(DataTypes, ExactlyTheNamedOnesHaveASize) {
  int stored = 0;
  for (uint32_t type = 0; type < 0x1000; ++type) {
    const std::string_view text = dataTypeToString(type);
    const bool sized = text != "UNKNOWN" && type != VREK_DATATYPE_STRING;
    EXPECT_EQ(getDataTypeBitWidth(type), sized ? std::stoul(std::string(text.substr(text.rfind('_') + 1))) : 0) << type;
    EXPECT_EQ(isFixedPointDataType(type), text.find("FIXED") != text.npos) << type;
    EXPECT_EQ(isIntegerDataType(type), text.find("_INT_") != text.npos || text.find("_UINT_") != text.npos) << type;
    stored += metaDataType(type) == type;
  }
  EXPECT_EQ(stored, 22);
  EXPECT_EQ(metaDataType(VREK_DATATYPE_UINT_4), kUndefined);
  EXPECT_FALSE(isFloatDataType(VREK_DATATYPE_FLOAT_8));
  EXPECT_EQ(getDataTypeByteCount(VREK_DATATYPE_UINT_4), 1u);
}

TEST(TensorSize, CountsWholeBytesAndSaturates) {
  const std::array small{2u, 3u};
  EXPECT_EQ(tensorByteSize(small, VREK_DATATYPE_FLOAT_32), 24u);
  EXPECT_EQ(tensorByteSize(small, VREK_DATATYPE_UFIXED_POINT_4), 0u);
  EXPECT_EQ(tensorByteSizeFloat(small, VREK_DATATYPE_UFIXED_POINT_4), 3.0f);
  EXPECT_EQ(tensorByteSize(std::array{1u << 31, 1u << 31}, VREK_DATATYPE_INT_32), UINT64_MAX);
  EXPECT_EQ(tensorStorageSize(std::array{1000u}, VREK_DATATYPE_UINT_8, 37, 4), 1024u);
  EXPECT_EQ(tensorStorageSize(std::array{1000u}, VREK_DATATYPE_UINT_8, 37, 3), 0u);
  EXPECT_EQ(tensorStorageSize(std::array{1000u}, VREK_DATATYPE_UINT_8, 0, 3), 1000u);
}

TEST(TensorSize, GivesTheWholeFrameForPakroFormats) {
  const std::pair<uint32_t, uint32_t> kFullHd[] = {
      {4, 8392704},
      {5, 3153920},
      {8, 0},
      {10, 20480 + 2048 * 1088 + 12288 + 2048 * 544},
      {15, 20480 + 3840 * 1088 + 12288 + 3840 * 544},
      {18, 20480 + 2560 * 1088 + 12288 + 2560 * 544},
      {24, 36864 + 2560 * 1088},
      {36, 36864 + 4096 * 1088},
      {37, 0},
  };
  for (const auto& [format, size] : kFullHd)
    EXPECT_EQ(pakroBufferSize(std::array{1u, 1080u, 1920u}, format), size) << format;
  EXPECT_EQ(pakroBufferSize(std::array{1u, 540u, 960u, 2u}, VREK_TENSOR_DATA_FORMAT_PAKRO_NV12_UV), 3153920u);
  EXPECT_EQ(pakroBufferSize(std::array{1u, 540u}, VREK_TENSOR_DATA_FORMAT_PAKRO_NV12), 0u);
}

}  // namespace
}  // namespace vrek
