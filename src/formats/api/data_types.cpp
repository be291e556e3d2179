#include "formats/api/data_types.h"

namespace vrek {
namespace {

enum class Category : uint32_t { SignedInt, UnsignedInt, Float, SignedFixedPoint, UnsignedFixedPoint, Bool };

struct WidthRange {
  uint32_t narrowest;
  uint32_t widest;
};

// By category. Every power of two in the range is a type.
constexpr WidthRange kWidths[] = {{2, 64}, {2, 64}, {4, 64}, {2, 32}, {2, 32}, {8, 8}};

uint32_t bitsOfWidthCode(uint32_t code) {
  switch (code) {
    case 0x02:
      return 2;
    case 0x04:
      return 4;
    case 0x08:
      return 8;
    case 0x16:
      return 16;
    case 0x32:
      return 32;
    case 0x64:
      return 64;
    default:
      return 0;
  }
}

Category categoryOf(Vrek_DataType_t type) { return static_cast<Category>(type >> 8); }
bool isOf(Category category, Vrek_DataType_t type) { return categoryOf(type) == category && getDataTypeBitWidth(type); }

}  // namespace

bool isSignedIntDataType(Vrek_DataType_t type) { return isOf(Category::SignedInt, type); }
bool isUnsignedIntDataType(Vrek_DataType_t type) { return isOf(Category::UnsignedInt, type); }
bool isIntegerDataType(Vrek_DataType_t type) { return isSignedIntDataType(type) || isUnsignedIntDataType(type); }
bool isFloatDataType(Vrek_DataType_t type) { return isOf(Category::Float, type) && getDataTypeBitWidth(type) >= 16; }
bool isSignedFixedPointDataType(Vrek_DataType_t type) { return isOf(Category::SignedFixedPoint, type); }
bool isUnsignedFixedPointDataType(Vrek_DataType_t type) { return isOf(Category::UnsignedFixedPoint, type); }

bool isFixedPointDataType(Vrek_DataType_t type) {
  return isSignedFixedPointDataType(type) || isUnsignedFixedPointDataType(type);
}

uint32_t getDataTypeBitWidth(Vrek_DataType_t type) {
  if (type == VREK_DATATYPE_BFLOAT_16) return 16;
  if (categoryOf(type) > Category::Bool) return 0;
  const WidthRange range = kWidths[static_cast<uint32_t>(categoryOf(type))];
  const uint32_t bits = bitsOfWidthCode(type & 0xFF);
  return range.narrowest <= bits && bits <= range.widest ? bits : 0;
}

float getDataTypeSizeInBytes(Vrek_DataType_t type) { return static_cast<float>(getDataTypeBitWidth(type)) / 8; }
uint32_t getDataTypeByteCount(Vrek_DataType_t type) { return (getDataTypeBitWidth(type) + 7) / 8; }

}  // namespace vrek
