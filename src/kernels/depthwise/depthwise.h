// Depthwise convolution of one batch of quantized blocks, without padding.
//
// The input may start anywhere in its block and the output starts at the beginning of one. The sizes are the output's;
// whole chunks of channels are written, and all columns of the blocks.
#pragma once

#include "kernels/depthwise/operands.h"

namespace kivra {

struct DepthwiseFilter {
  const uint8_t* taps;  // by chunk, filter row, tap group and channel
  const ChunkRecord* records;
  int final_shift;  // 0 to 16
};

template <BlockFormat kInput>
using DepthwiseKernel = void(const ImageOf<typename CroutonImage<kInput>::Code>& out, const CroutonImage<kInput>& in,
                             const DepthwiseFilter& filter);

// Instantiated for the entries of depthwise_kernels.h.
template <BlockFormat kInput, size_t kSize, size_t kStride>
void dwconv(const ImageOf<typename CroutonImage<kInput>::Code>& out, const CroutonImage<kInput>& in,
            const DepthwiseFilter& filter);

}  // namespace kivra
