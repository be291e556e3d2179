// Fixed-point grid sampling: how a grid code becomes a pixel position, and how the corners around it are weighed.
//
// The host prepares a coordinate table for each grid. Its words turn a centred grid code into a signed 16.16 pixel
// position with one multiply and one add per axis, and hold the bounds of the reflection. A position then goes through
// the padding mode (zeros leaves it, border clamps it, reflection folds it back and clamps), and names either its
// nearest pixel or the four corners of a bilinear cell with their fractions.
//
// The blends work on stored codes and give codes of the input's quantization; an op whose output has another
// requantizes them. The near corner's 16-bit weight is 65536 − f saturated to 65535, so a zero fraction loses a step
// of a 16-bit code; that loss is part of the result.
// Everything here is plain integer arithmetic, the same on any CPU, and serves any element type that the ops store.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace kivra::grid_sample {

// Words of the coordinate table.
struct CoordinateTable {
  static constexpr size_t kWords = 17;

  int32_t x_scale, x_offset, y_scale, y_offset;
  int32_t x_origin, y_origin;
  int32_t low;  // Shared by both axes.
  int32_t x_span8, y_span8;
  int32_t x_high, y_high;

  static CoordinateTable read(std::span<const int32_t> words) {
    return {words[0],  words[1],  words[2],  words[3],  words[8], words[9],
            words[11], words[12], words[13], words[15], words[16]};
  }
};

enum class Padding { kZeros, kBorder, kReflection };

constexpr Padding padding_of(int64_t mode) {
  return mode == 1 ? Padding::kBorder : mode == 2 ? Padding::kReflection : Padding::kZeros;
}

constexpr int32_t saturate32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A 16-bit grid code: the rounded Q15 product of the scale and the centred code, plus the offset.
constexpr int32_t position_of_code16(uint16_t code, int32_t scale, int32_t offset) {
  const int64_t centred = static_cast<int16_t>(code ^ 0x8000);
  return saturate32(((2 * int64_t{scale} * centred + 0x8000) >> 16) + offset);
}

// An 8-bit grid code: the whole product, except under reflection, whose table is scaled as for 16-bit codes.
constexpr int32_t position_of_code8(uint8_t code, int32_t scale, int32_t offset, bool reflection) {
  const int64_t centred = int64_t{code} - 128;
  if (reflection) return saturate32(((2 * int64_t{scale} * centred + 0x8000) >> 16) + offset);
  return saturate32(int64_t{scale} * centred + offset);
}

template <typename GridCode>
constexpr int32_t position_of_code(GridCode code, int32_t scale, int32_t offset, Padding padding) {
  if constexpr (sizeof(GridCode) == 1) {
    return position_of_code8(code, scale, offset, padding == Padding::kReflection);
  } else {
    return position_of_code16(code, scale, offset);
  }
}

// One axis of a point: the integer pixel and the fraction towards the next one, in 1/65536.
struct AxisPoint {
  int32_t index;
  uint32_t fraction;
};

constexpr AxisPoint split(int32_t position) {
  return {static_cast<int16_t>(static_cast<uint32_t>(position) >> 16), static_cast<uint32_t>(position) & 0xFFFF};
}

// Folds a position into the reflection's range: the spans from the origin alternate in direction.
constexpr int32_t reflect(int32_t position, int32_t origin, int32_t span8, int32_t low, int32_t high) {
  const int64_t difference = int64_t{position} - origin;
  const auto distance = static_cast<uint32_t>(difference < 0 ? -difference : difference);
  const int64_t within = (int64_t{distance & 0xFFFF} * span8) >> 3;
  const bool odd = (distance >> 16) & 1;
  return odd ? static_cast<int32_t>(static_cast<uint32_t>(high) - static_cast<uint32_t>(within))
             : saturate32(low + within);
}

// The position after the padding mode, along an axis of `size` pixels.
constexpr AxisPoint pad_axis(int32_t position, Padding padding, int32_t size, int32_t origin, int32_t span8,
                             int32_t low, int32_t high) {
  if (padding == Padding::kReflection) position = reflect(position, origin, span8, low, high);
  AxisPoint point = split(position);
  if (padding == Padding::kZeros) return point;
  if (point.index < 0) point = {0, 0};
  if (point.index >= size - 1) point = {size - 1, 0};
  return point;
}

// Both axes of a point, from its grid codes.
struct Point {
  AxisPoint x, y;
};

template <typename GridCode>
constexpr Point locate(GridCode gx, GridCode gy, const CoordinateTable& t, Padding padding, int32_t width,
                       int32_t height) {
  return {pad_axis(position_of_code(gx, t.x_scale, t.x_offset, padding), padding, width, t.x_origin, t.x_span8, t.low,
                   t.x_high),
          pad_axis(position_of_code(gy, t.y_scale, t.y_offset, padding), padding, height, t.y_origin, t.y_span8, t.low,
                   t.y_high)};
}

constexpr int32_t next_index(int32_t index) { return std::min(index + 1, int32_t{INT16_MAX}); }

// The nearest pixel of an axis, halves to the even one.
constexpr int32_t nearest(AxisPoint p) {
  const bool up = p.fraction > 0x8000 || (p.fraction == 0x8000 && (p.index & 1) != 0);
  return up ? next_index(p.index) : p.index;
}

constexpr bool inside(int32_t index, int32_t size) { return index >= 0 && index <= size - 1; }

// The weight of the near corner of a fraction.
constexpr uint32_t near_weight(uint32_t fraction) { return std::min<uint32_t>(65536 - fraction, 65535); }

constexpr uint32_t round16(uint64_t sum, uint32_t most) {
  return static_cast<uint32_t>(std::min<uint64_t>((sum + 0x8000) >> 16, most));
}

// 16-bit codes at (x0, y0), (x1, y0), (x0, y1), (x1, y1): two rounded blends along x, one along y.
// Two weights of a fraction add up to at most 65536, so each sum, rounding included, stays below 2^32.
constexpr uint16_t blend16(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, uint32_t fx, uint32_t fy) {
  const uint32_t wx = near_weight(fx), wy = near_weight(fy);
  const uint32_t top = (p00 * wx + p10 * fx + 0x8000) >> 16, bottom = (p01 * wx + p11 * fx + 0x8000) >> 16;
  return static_cast<uint16_t>((top * wy + bottom * fy + 0x8000) >> 16);
}

// 8-bit codes: the upper byte of the x fraction weighs the rows in 8.8, then a 16-bit blend along y and a rounding to
// 8 bits.
constexpr uint8_t blend8(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, uint32_t fx, uint32_t fy) {
  const uint32_t w = fx >> 8;
  const uint32_t top = p00 * (256 - w) + p10 * w, bottom = p01 * (256 - w) + p11 * w;
  const uint32_t v = round16(uint64_t{top} * near_weight(fy) + uint64_t{bottom} * fy, 65535);
  return static_cast<uint8_t>(std::min<uint32_t>((v + 128) >> 8, 255));
}

// int32 values: each product truncated on its own, the near weight 65535 − f.
constexpr int32_t blend_i32(int32_t p00, int32_t p10, int32_t p01, int32_t p11, uint32_t fx, uint32_t fy) {
  const auto part = [](int64_t value, uint32_t weight) { return (value * weight) >> 16; };
  const int64_t top = saturate32(part(p00, 65535 - fx) + part(p10, fx));
  const int64_t bottom = saturate32(part(p01, 65535 - fx) + part(p11, fx));
  return saturate32(part(top, 65535 - fy) + part(bottom, fy));
}

// One more blend along a third axis, as the 16-bit rule does along y.
constexpr uint16_t blend16_line(uint32_t near, uint32_t far, uint32_t f) {
  return static_cast<uint16_t>(round16(uint64_t{near} * near_weight(f) + uint64_t{far} * f, 65535));
}

// The range of raw grid codes outside which a point cannot touch the input, for an axis of `size` pixels.
struct CodeBounds {
  uint32_t low = 0, high = 65535;

  constexpr bool holds(uint32_t code) const { return code >= low && code <= high; }

  static CodeBounds of(double zero, double step, double size, bool align_corners) {
    const double below = align_corners ? (size + 1) / (size - 1) : (size + 1) / size;
    const double above = align_corners ? (size + 1) / (size - 1) : (size + 3) / size;
    const auto bound = [](double value, double otherwise) {
      if (std::isnan(value)) return static_cast<uint32_t>(otherwise);
      return static_cast<uint32_t>(std::clamp(std::trunc(value), 0.0, 65535.0));
    };
    return {bound(zero - below / step, 0), bound(zero + above / step, 65535)};
  }
};

}  // namespace kivra::grid_sample
