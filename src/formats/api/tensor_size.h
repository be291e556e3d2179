// The sizes of API tensors, from their dimensions and their data type or format. A product that passes 64 bits
// saturates, so that it fails any comparison with a real buffer's size.
#pragma once

#include <vrek/tensor.h>

#include <span>

namespace vrek {

using Dimensions = std::span<const uint32_t>;

// The format code of a tensor that is stored as equal parts, each aligned on its own.
inline constexpr Vrek_TensorDataFormat_t kAlignedPartsFormat = 37;

uint64_t tensorElementCount(Dimensions dimensions);

// Counts whole bytes for each element, so types narrower than a byte give 0.
uint64_t tensorByteSize(Dimensions dimensions, Vrek_DataType_t type);
uint64_t tensorByteSizeChecked(Dimensions dimensions, Vrek_DataType_t type, bool& isNonZero);
float tensorByteSizeFloat(Dimensions dimensions, Vrek_DataType_t type);

// 0 for a format that asks for none.
uint32_t formatAlignment(Vrek_TensorDataFormat_t format);

// The byte size with each of `parts` padded to the format's alignment; 0 if the bytes do not divide into them.
uint64_t tensorStorageSize(Dimensions dimensions, Vrek_DataType_t type, Vrek_TensorDataFormat_t format, uint32_t parts);

// The size of the whole compressed frame that a tensor of {batch, height, width, ...} is, or is a plane of. 0 for other
// formats, and for fewer than three dimensions.
uint32_t pakroBufferSize(Dimensions dimensions, Vrek_TensorDataFormat_t format);
uint32_t computePakroBufferSize(const uint32_t* dimensions, Vrek_TensorDataFormat_t format);

}  // namespace vrek
