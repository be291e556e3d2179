// What the named entries for average and for maximum pooling have in common.
#pragma once

#include "kernels/crouton.h"
#include "kernels/pooling/window.h"
#include "kernels/scale_formats.h"

namespace kivra {

// An entry whose name says all about its windows.
using PoolKernel = void(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale);

}  // namespace kivra
