// Maximum pooling of one batch of quantized blocks. The sizes are the output's; whole chunks of channels are written,
// and maybe columns beyond the width.
#pragma once

#include "kernels/crouton_image.h"
#include "kernels/pooling/pool_scale.h"
#include "kernels/pooling/window.h"

namespace kivra {

// Serves any window and stride. The scale's factor lies between 1/256 and 64.
template <typename Code>
void max_pool(const ImageOf<Code>& out, const ImageOf<Code>& in, const PoolWindow& window, const PoolScale& scale);

// Every channel of the output's first chunk receives the largest of the pixel's input channels.
void maxpool_ub_channels_sorvik(const ImageOf<uint8_t>& out, const ImageOf<uint8_t>& in);

}  // namespace kivra
