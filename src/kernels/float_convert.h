// Conversion of whole arrays between float and the 16-bit floats, with the results of converting each element alone.
#pragma once

#include <cstddef>

#include "kernels/float16.h"

namespace kivra {

void convert_floats(float* out, const Float16* in, size_t count);
void convert_floats(Float16* out, const float* in, size_t count);
void convert_floats(float* out, const BFloat16* in, size_t count);
void convert_floats(BFloat16* out, const float* in, size_t count);

}  // namespace kivra
