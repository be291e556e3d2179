// Depthwise convolution of one batch of quantized blocks, without padding.
//
// A name gives the widths of input, weights and output (b for 8 bits, h for 16), the filter and the stride. The input
// may start anywhere in its block and the output starts at the beginning of one. The sizes are the output's; whole
// chunks of channels are written, and all columns of the blocks.
#pragma once

#include "kernels/depthwise/operands.h"

namespace kivra {

struct DepthwiseFilter {
  const uint8_t* taps;  // by chunk, filter row, tap group and channel
  const ChunkRecord* records;
  int final_shift;  // 0 to 15
};

template <BlockFormat kInput>
using DepthwiseKernel = void(const ImageOf<typename CroutonImage<kInput>::Code>& out, const CroutonImage<kInput>& in,
                             const DepthwiseFilter& filter);

// Instantiated for the entries below.
template <BlockFormat kInput, size_t kSize, size_t kStride>
void dwconv(const ImageOf<typename CroutonImage<kInput>::Code>& out, const CroutonImage<kInput>& in,
            const DepthwiseFilter& filter);

inline constexpr auto dwconvbbb3x3t_stride1 = dwconv<kCrouton8, 3, 1>;
inline constexpr auto dwconvbbb3x3t_stride2 = dwconv<kCrouton8, 3, 2>;
inline constexpr auto dwconvbbb5x5t_stride1_00 = dwconv<kCrouton2x2, 5, 1>;
inline constexpr auto dwconvbbb5x5t_stride2_00 = dwconv<kCrouton2x2, 5, 2>;
inline constexpr auto dwconvbbb7x7wt_stride2_00 = dwconv<kCrouton2x2, 7, 2>;
inline constexpr auto dwconvhbh2x2t_stride2 = dwconv<kCrouton16, 2, 2>;
inline constexpr auto dwconvhbh3x3t_stride1 = dwconv<kCrouton16, 3, 1>;
inline constexpr auto dwconvhbh3x3t_stride2 = dwconv<kCrouton16, 3, 2>;
inline constexpr auto dwconvhbh5x5t_stride1_22 = dwconv<kCrouton16, 5, 1>;
inline constexpr auto dwconvhbh5x5t_stride2 = dwconv<kCrouton16, 5, 2>;
inline constexpr auto dwconvhbh7x7t_stride2_33 = dwconv<kCrouton16, 7, 2>;

}  // namespace kivra
