// This backend's own bytes in a binary info of version 3, which the serializer carries without looking at them.
#pragma once

#include <cstdint>

namespace vrek::daxel {

inline constexpr uint32_t kBackendId = 6;

// The record behind `contextMetadata`.
struct ContextBinaryInfo {
  uint32_t version = 1;
  uint32_t dspArch = 0;
};
static_assert(sizeof(ContextBinaryInfo) == 8);

// The record behind each graph's `graphBlobInfo`.
struct GraphBlobInfo {
  uint32_t version = 1;
  uint32_t padding0 = 0;
  uint64_t spillFillBufferSize = 0;
  uint32_t vtcmSize = 0;  // in bytes
  uint32_t optimizationLevel = 0;
  uint8_t weightCompression = 0;
  uint8_t padding1[7] = {};
  uint64_t sorvikThreads = 0;

  uint32_t memoryFiguresVersion = 2;
  uint32_t padding2 = 0;
  uint64_t nativeKChannelSize = 0;
  uint64_t nativeVChannelSize = 0;
  uint32_t isSafeShareIO = 0;
  uint32_t padding3 = 0;
  uint64_t graphIOTensorSize = 0;
  uint64_t opDataSize = 0;
  uint64_t constSize = 0;
  uint64_t ddrTensorSize = 0;
  uint64_t sharedWeightSize = 0;
};
static_assert(sizeof(GraphBlobInfo) == 112);

}  // namespace vrek::daxel
