// Quantized codes to floats, or to integers by way of floats: (code - zero) * step under three roundings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/float16.h"

namespace kivra {

// A float multiplication, and for float16 results one more rounding.
struct Dequantize {
  float step;
  int32_t zero;

  template <typename Out, typename Code>
  void operator()(size_t count, Out* out, const Code* in) const;
};

// The float nearest to the exact product, where ties round away from zero.
struct DequantizeTiesAway {
  float step;
  int32_t zero;

  template <typename Code>
  void operator()(size_t count, float* out, const Code* in) const;
};

// The float product, rounded towards zero and added to `out_zero`, saturating only once the sum leaves 32 bits.
struct DequantizeToInt32 {
  float step;
  int32_t zero;
  int32_t out_zero = 0;

  template <typename Code>
  void operator()(size_t count, int32_t* out, const Code* in) const;
};

}  // namespace kivra
