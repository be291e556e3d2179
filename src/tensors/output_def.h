// An output definition describes a tensor without naming a layout: all that a caller needs to know of a graph's input
// or output, and all that it takes to make a tensor for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensors/dtype.h"

namespace kivra {

struct OutputDef {
  static constexpr size_t kMaxRank = 8;

  uint32_t rank = 0;
  DType dtype = DType::UNKNOWN;
  uint32_t sizes[kMaxRank] = {};  // 0 from `rank` on
  int32_t zero_offset = 0;
  float stepsize = 1.0f;
};
static_assert(sizeof(OutputDef) == 48);

// The bytes that a definition of rank 4 needs, in whole units of 256. Only the first four sizes count.
constexpr size_t get_tensor_size(const OutputDef& def) {
  constexpr size_t kUnit = 256;
  const size_t bytes = size_t{DType_info(def.dtype) & 0xFF} * def.sizes[0] * def.sizes[1] * def.sizes[2] * def.sizes[3];
  return (bytes + kUnit - 1) / kUnit * kUnit;
}

}  // namespace kivra
