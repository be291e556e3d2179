#include "formats/api/tensor_size.h"

#include "formats/api/data_types.h"
#include "formats/bytes.h"

namespace vrek {
namespace {

constexpr uint32_t kPartAlignment = 256;

uint64_t saturatingMultiply(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

uint64_t tensorElementCount(Dimensions dimensions) {
  uint64_t count = 1;
  for (const uint32_t dimension : dimensions) count = saturatingMultiply(count, dimension);
  return count;
}

uint64_t tensorByteSize(Dimensions dimensions, Vrek_DataType_t type) {
  return saturatingMultiply(tensorElementCount(dimensions), getDataTypeBitWidth(type) / 8);
}

uint64_t tensorByteSizeChecked(Dimensions dimensions, Vrek_DataType_t type, bool& isNonZero) {
  const uint64_t size = tensorByteSize(dimensions, type);
  isNonZero = size != 0;
  return size;
}

float tensorByteSizeFloat(Dimensions dimensions, Vrek_DataType_t type) {
  return static_cast<float>(tensorElementCount(dimensions)) * getDataTypeSizeInBytes(type);
}

uint32_t formatAlignment(Vrek_TensorDataFormat_t format) { return format == kAlignedPartsFormat ? kPartAlignment : 0; }

uint64_t tensorStorageSize(Dimensions dimensions, Vrek_DataType_t type, Vrek_TensorDataFormat_t format,
                           uint32_t parts) {
  if (parts == 0) return 0;
  const uint64_t size = tensorByteSize(dimensions, type);
  if (format != kAlignedPartsFormat) return size;
  if (size % parts != 0) return 0;
  return saturatingMultiply(saturatingRoundUp(size / parts, kPartAlignment), parts);
}

}  // namespace vrek
