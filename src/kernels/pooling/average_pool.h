// Average pooling of one batch of quantized blocks, for any window and stride. The sizes are the output's, and whole
// chunks of channels are written.
//
// Nothing is divided. The scale includes 1 / base_count, where no window has fewer pixels inside the input than that,
// and a window with more takes a multiplier that is smaller in proportion.
#pragma once

#include "kernels/crouton_image.h"
#include "kernels/pooling/pool_scale.h"
#include "kernels/pooling/window.h"

namespace kivra {

enum class AverageRounding {
  kNearest,           // in the product and in the final shift
  kTruncatedProduct,  // in the final shift only
  kLongShiftTwice,    // like kNearest, but a final shift of more than 16 adds its half twice
};

struct AverageScale {
  PoolScale scale;
  ptrdiff_t base_count;
  AverageRounding rounding = AverageRounding::kNearest;
};

template <typename Code>
void average_pool(const ImageOf<Code>& out, const ImageOf<Code>& in, const PoolWindow& window,
                  const AverageScale& average);

// The same for 8-bit blocks that have `block_rows` rows, a power of two up to 16, and 64 pixels in all.
void average_pool_in_blocks_of(size_t block_rows, const crouton_desc& out, const crouton_desc& in,
                               const PoolWindow& window, const AverageScale& average);

}  // namespace kivra
