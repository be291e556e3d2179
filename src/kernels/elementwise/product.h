// Products of two arrays of quantized codes, rescaled to the output's step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

// The constants of a * b - a * b_zero - b * a_zero + product, which is (a - a_zero) * (b - b_zero) when `product` is
// that of the two zeros. The vector rules compute it in lanes of 16 bits for 8-bit codes and of 32 bits for 16-bit
// ones; where the zeros let it leave those, as two distances of 255 or of 65,535 do, it is taken whole: in 32-bit
// lanes for 8-bit codes, in the 32-bit lanes with the lost 2^32 counted from the signs for 16-bit ones, and element by
// element in 64 bits for the widening product; the steps that follow are the same.
struct ProductZeros {
  int32_t a_zero;
  int32_t b_zero;
  int32_t product;

  // Whether the value can leave a signed `Lane` for codes up to `top`.
  template <typename Lane>
  bool can_leave(int32_t top) const;
  // The value, whole, with what `product` adds beyond the zeros' own product taken modulo the lane.
  template <typename Lane>
  int64_t whole(int32_t a, int32_t b) const;
};

// (product * multiplier / 2^15 + offset) / 2^shift.
struct Product8 {
  ProductZeros zeros;
  int16_t multiplier;
  int16_t offset;
  int shift;
  bool rounds_early = shift <= 0;  // Rounds the multiplication and not the shift.

  void operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const;
};

// (product * multiplier + offset) / 2^(shift + 1).
struct WideningProduct8 {
  ProductZeros zeros;
  uint16_t multiplier;
  int32_t offset;
  int shift;

  void operator()(size_t count, uint16_t* out, const uint8_t* a, const uint8_t* b) const;
};

// (product * multiplier / 2^31 + offset) / 8.
struct Product16 {
  ProductZeros zeros;
  int32_t multiplier;
  int32_t offset;

  void operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const;
};

// a * b * multiplier / 2^31, rounded.
struct SignedProduct16 {
  int32_t multiplier;

  void operator()(size_t count, int16_t* out, const int16_t* a, const int16_t* b) const;
};

// For two inputs of one quantization. Their distances from `zero` are halved first, so that the product cannot wrap.
struct HalvedProduct {
  int32_t zero;
  int16_t multiplier;
  int32_t offset;
  int shift;

  template <typename Code>
  void operator()(size_t count, Code* out, const Code* a, const Code* b) const;
};

}  // namespace kivra
