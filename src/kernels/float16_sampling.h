// Sampling float16 images between pixels, as grid samplers, deformable attention, ROI align and bilinear resizes do.
//
// Each of them turns an output point into positions along the rows and the columns, splits each position into a whole
// pixel and the fraction beyond it, and blends the channels of the four pixels around it in float:
//
//   const Cell x = locate(unnormalize(gx, scale, half_pixel), padding, columns);
//   const FlatCorner corners[4] = {...};                       // (x0, y0), (x1, y0), (x0, y1), (x1, y1)
//   blend<Combine::kSet>(sums, corners, weights(x.fraction, y.fraction), first, count);
//   store(out, first, sums, count);
//
// The sum of one sample is ((w0 c0 + w1 c1) + w2 c2) + w3 c3 for every channel, without fused multiply-adds, and a
// corner outside the image reads as zeros. Channels go 64 at a time, through a small array of float sums that the
// caller owns, so that samples can be added up or compared before the result is rounded to float16 once.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/crouton_image.h"
#include "kernels/float16.h"
#include "kernels/grid_sample.h"
#include "kernels/simd.h"
#include "kernels/simd_pixels.h"

namespace kivra::float16_sampling {

using grid_sample::Padding;
using grid_sample::padding_of;

// The channels blended at a time, and the size of a sum array.
inline constexpr size_t kChunk = 64;
using Sums = std::array<float, kChunk>;

// ---- Positions

// A position split into its floor, saturated to 16 bits, and the fraction beyond it, in [0, 1). Both are exact. A
// position too close below a whole number for the fraction to hold it belongs to that number; NaN lies far outside.
struct Cell {
  int32_t index;
  float fraction;
};

inline int32_t saturate16(float value) {
  if (!(value >= -32768.0f)) return -32768;  // NaN too
  return value >= 32767.0f ? 32767 : static_cast<int32_t>(value);
}

inline int32_t next_index(int32_t index) { return std::min(index + 1, 32767); }

inline Cell split(float position) {
  const float whole = std::floor(position);
  const float fraction = position - whole;
  if (!(fraction < 1.0f)) return {std::isnan(position) ? -32768 : next_index(saturate16(whole)), 0.0f};
  return {saturate16(whole), fraction};
}

// A normalized coordinate, -1 and +1 the ends of the axis, in pixels: (g + 1) scale, less half a pixel for centres.
inline float unnormalize(float g, float scale, bool half_pixel) {
  const float position = g * scale + scale;
  return half_pixel ? position - 0.5f : position;
}

// The bounds that a reflecting axis folds positions into: from `low`, spans of `span` pixels, alternately forwards and
// backwards.
struct Reflection {
  float low = 0, span = 1, inverse_span = 1;
};

inline float reflect(float position, const Reflection& r) {
  const float u = std::fabs((position - r.low) * r.inverse_span);
  const float k = std::floor(u);
  const float e = (u - k) * r.span;
  const bool odd = std::fmod(k, 2.0f) != 0;
  return (odd ? r.span - e : e) + r.low;
}

struct Axis {
  int32_t size;
  Reflection reflection;
};

// The cell of a position under a padding mode. Zeros leaves it where it is; border and reflection keep it on the
// axis, with no fraction towards a pixel beyond the last.
inline Cell locate(float position, Padding padding, const Axis& axis) {
  if (padding == Padding::kReflection) position = reflect(position, axis.reflection);
  Cell cell = split(position);
  if (padding == Padding::kZeros) return cell;
  if (cell.index < 0 || cell.index >= axis.size - 1) cell.fraction = 0;
  cell.index = std::clamp(cell.index, 0, std::max(axis.size - 1, 0));
  return cell;
}

inline bool inside(int32_t index, int32_t size) { return index >= 0 && index < size; }

// The weights of (x0, y0), (x1, y0), (x0, y1) and (x1, y1) for fractions fx and fy, scaled by `a`.
inline std::array<float, 4> weights(float fx, float fy, float a = 1.0f) {
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  return {a * gx * gy, a * fx * gy, a * gx * fy, a * fx * fy};
}

// ---- Pixels

// A pixel of a flat image, or nothing outside it.
struct FlatCorner {
  const Float16* channels = nullptr;
};

// A pixel of a blocked float16 image; its blocks hold whole vectors of channels.
struct BlockCorner {
  CroutonPixel<uint16_t> pixel{nullptr, 0};
  bool inside = false;
};

// One batch of a flat image, pixel by pixel.
struct FlatImage {
  const Float16* data;
  int32_t height, width;
  size_t depth;

  FlatCorner at(int32_t y, int32_t x) const {
    if (!float16_sampling::inside(y, height) || !float16_sampling::inside(x, width)) return {};
    return {data + (size_t(y) * size_t(width) + size_t(x)) * depth};
  }
};

// One batch of a blocked image.
struct BlockImage {
  ImageOf<uint16_t> image;

  int32_t height() const { return static_cast<int32_t>(image.height()); }
  int32_t width() const { return static_cast<int32_t>(image.width()); }

  BlockCorner at(int32_t y, int32_t x) const {
    if (!float16_sampling::inside(y, height()) || !float16_sampling::inside(x, width())) return {};
    return {image.pixel(size_t(y), size_t(x)), true};
  }
};

namespace detail {

inline constexpr size_t kLanes = simd::kLanes<float>;

// `channel` counts from the pixel's first; `count` of them are wanted, the vector's lanes at most.
HWY_INLINE simd::Vector<float> load(const FlatCorner& corner, size_t channel, size_t count) {
  if (corner.channels == nullptr) return simd::splat<float>(0);
  if (count >= kLanes) return simd::load_as<float>(corner.channels + channel);
  return simd::load_first_as<float>(corner.channels + channel, count);
}

HWY_INLINE simd::Vector<float> load(const BlockCorner& corner, size_t channel, size_t) {
  if (!corner.inside) return simd::splat<float>(0);
  return simd::load_float16_channels(corner.pixel, channel);
}

}  // namespace detail

// How a sample's sum meets the sums so far.
enum class Combine { kSet, kAdd, kMax, kMin };

// For channels first .. first + count - 1 (count at most kChunk, first a multiple of kChunk): the weighted sum of the
// four corners, combined into sums[0 .. count - 1].
template <Combine kCombine, typename Corner>
HWY_INLINE void blend(Sums& sums, const Corner (&corners)[4], const std::array<float, 4>& w, size_t first,
                      size_t count) {
  using detail::kLanes;
  const auto w0 = simd::splat<float>(w[0]), w1 = simd::splat<float>(w[1]), w2 = simd::splat<float>(w[2]),
             w3 = simd::splat<float>(w[3]);
  for (size_t i = 0; i < count; i += kLanes) {
    const size_t n = std::min(kLanes, count - i), c = first + i;
    const auto s = ((w0 * detail::load(corners[0], c, n) + w1 * detail::load(corners[1], c, n)) +
                    w2 * detail::load(corners[2], c, n)) +
                   w3 * detail::load(corners[3], c, n);
    float* at = sums.data() + i;
    if constexpr (kCombine == Combine::kSet) {
      simd::StoreU(s, simd::Tag<float>(), at);
    } else if constexpr (kCombine == Combine::kAdd) {
      simd::StoreU(simd::LoadU(simd::Tag<float>(), at) + s, simd::Tag<float>(), at);
    } else {
      // A sample that is a NaN is passed over, wherever it comes among the samples: the instruction sets' own
      // extremes keep one of their operands' NaNs, and which depends on the order.
      const auto so_far = simd::LoadU(simd::Tag<float>(), at);
      const auto extreme = kCombine == Combine::kMax ? simd::Max(so_far, s) : simd::Min(so_far, s);
      simd::StoreU(simd::IfThenElse(simd::IsNaN(s), so_far, extreme), simd::Tag<float>(), at);
    }
  }
}

inline void scale(Sums& sums, float factor, size_t count) {
  for (size_t i = 0; i < count; i += detail::kLanes) {
    float* at = sums.data() + i;
    simd::StoreU(simd::LoadU(simd::Tag<float>(), at) * simd::splat<float>(factor), simd::Tag<float>(), at);
  }
}

// The sums rounded to float16, as channels first .. first + count - 1 of a pixel: exactly those of a flat one; in a
// blocked one the last vector may reach into the block's padding channels.
inline void store(Float16* pixel, size_t first, const Sums& sums, size_t count) {
  Float16* out = pixel + first;
  size_t i = 0;
  for (; i + detail::kLanes <= count; i += detail::kLanes) {
    simd::store_as(simd::LoadU(simd::Tag<float>(), &sums[i]), out + i);
  }
  if (i < count) simd::store_first_as(simd::LoadU(simd::Tag<float>(), &sums[i]), out + i, count - i);
}

inline void store(CroutonPixel<uint16_t> pixel, size_t first, const Sums& sums, size_t count) {
  for (size_t i = 0; i < count; i += detail::kLanes) {
    simd::store_float16_channels(simd::LoadU(simd::Tag<float>(), &sums[i]), pixel, first + i);
  }
}

// Every channel of one output pixel, blended from four corners.
template <typename Pixel, typename Corner>
void blend_pixel(Pixel target, const Corner (&corners)[4], const std::array<float, 4>& w, size_t depth, Sums& sums) {
  for (size_t c = 0; c < depth; c += kChunk) {
    const size_t n = std::min(kChunk, depth - c);
    blend<Combine::kSet>(sums, corners, w, c, n);
    store(target, c, sums, n);
  }
}

// ---- Copies of whole pixels, bit for bit

inline uint16_t* channel_of(CroutonPixel<uint16_t> pixel, size_t channel) {
  return pixel.chunk(channel / kChunkChannels) + 2 * (channel % kChunkChannels);
}

inline void copy(Float16* out, const FlatCorner& from, size_t depth) {
  if (from.channels == nullptr) {
    std::fill_n(out, depth, Float16::from_bits(0));
  } else {
    std::memcpy(static_cast<void*>(out), from.channels, depth * sizeof(Float16));
  }
}

inline void copy(Float16* out, const BlockCorner& from, size_t depth) {
  for (size_t c = 0; c < depth; ++c) {
    out[c] = Float16::from_bits(from.inside ? *channel_of(from.pixel, c) : uint16_t{0});
  }
}

inline void copy(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> from, size_t depth) {
  for (size_t c = 0; c < depth; ++c) *channel_of(out, c) = *channel_of(from, c);
}

}  // namespace kivra::float16_sampling
