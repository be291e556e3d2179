// Maximum pooling of one batch of float16 blocks. Values are compared as numbers, not as codes: negative values lie
// below positive ones and the two zeros are equal. A tie goes to the window's first position in row-major order, NaNs
// never win, and a window with nothing else gives minus infinity. Whole chunks of channels are written, and maybe the
// other column of a pair beyond the width.
#pragma once

#include "kernels/crouton_image.h"
#include "kernels/pooling/window.h"

namespace kivra {

// Serves any window and stride. Windows that reach beyond the input take what lies inside it.
void max_pool_float16(const ImageOf<uint16_t>& out, const ImageOf<uint16_t>& in, const PoolWindow& window);

}  // namespace kivra
