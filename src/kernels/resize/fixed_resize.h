// Resizes whose taps and weights follow from a small integer factor, computed straight in the blocks of one batch.
//
// Along each axis an output coordinate o reads two input coordinates with integer weights that sum to a unit K:
//
//   asymmetric, factor k:  o / k + start and the next, weight o mod k on the second, K = k
//   half-pixel, factor k:  the same for the position start + (k + 1 + 2o) / 2k, K = 2k
//   box:                   start + 2o and the next, weight 1 on each, K = 2
//
// Both taps are clamped to the input. A pixel is then (wy0 (wx0 a + wx1 b) + wy1 (wx0 c + wx1 d) + K^2 / 2) / K^2,
// rounded once, exactly in 32 bits. Nearest-neighbour copies read o / k + start.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/crouton_image.h"

namespace kivra {

struct FixedTaps {
  int32_t first;
  int32_t second;
  uint32_t weight;  // of the second, out of the axis's unit
};

struct FixedAxis {
  enum class Mapping : uint8_t { kAsymmetric, kHalfPixel, kBox };

  Mapping mapping;
  int32_t factor;  // 1 for a box
  int32_t start;   // the input coordinate that anchors output 0
  int32_t inputs;  // taps are clamped below this

  static constexpr FixedAxis asymmetric(int32_t factor, int32_t start, uint32_t inputs) {
    return {Mapping::kAsymmetric, factor, start, static_cast<int32_t>(inputs)};
  }
  static constexpr FixedAxis half_pixel(int32_t factor, int32_t start, uint32_t inputs) {
    return {Mapping::kHalfPixel, factor, start, static_cast<int32_t>(inputs)};
  }
  static constexpr FixedAxis box(int32_t start, uint32_t inputs) {
    return {Mapping::kBox, 1, start, static_cast<int32_t>(inputs)};
  }

  constexpr uint32_t unit() const {
    return mapping == Mapping::kAsymmetric ? factor : mapping == Mapping::kHalfPixel ? 2 * factor : 2;
  }

  // Factors are powers of two and outputs are not negative, so quotients are shifts.
  constexpr FixedTaps taps(int32_t output) const {
    const int bits = std::countr_zero(static_cast<uint32_t>(factor));
    int32_t base = 0;
    uint32_t weight = 0;
    switch (mapping) {
      case Mapping::kAsymmetric:
        base = start + (output >> bits);
        weight = static_cast<uint32_t>(output) & (static_cast<uint32_t>(factor) - 1);
        break;
      case Mapping::kHalfPixel: {
        const int32_t twice = factor + 1 + 2 * output;  // in units of 1 / 2k past `start`
        base = start + (twice >> (bits + 1));
        weight = static_cast<uint32_t>(twice) & (2 * static_cast<uint32_t>(factor) - 1);
        break;
      }
      case Mapping::kBox:
        base = start + 2 * output;
        weight = 1;
        break;
    }
    return {clamp(base), clamp(base + 1), weight};
  }

  // The input coordinate that a nearest-neighbour copy reads.
  constexpr int32_t nearest(int32_t output) const {
    return clamp(start + (output >> std::countr_zero(static_cast<uint32_t>(factor))));
  }

  constexpr int32_t clamp(int32_t index) const { return clamp_to(index, 0, inputs - 1); }
};

namespace detail {

template <typename Code>
constexpr size_t kChannelStep = sizeof(Code) == 1 ? 1 : 2;  // 16-bit blocks interleave the channels of two pixels

template <typename Code, typename PixelFunction>
void for_each_output(const crouton_desc& out, PixelFunction pixel_function) {
  const ImageOf<Code> image(out);
  const size_t chunks = image.chunks();
  for (uint32_t y = 0; y < out.height; ++y) {
    const auto row = image.row(y);
    for (uint32_t x = 0; x < out.width; ++x) {
      const auto pixel = image.pixel(row + image.column(x));
      for (size_t chunk = 0; chunk < chunks; ++chunk) pixel_function(y, x, chunk, pixel.chunk(chunk));
    }
  }
}

}  // namespace detail

// The plain bilinear of 8-bit blocks in vectors: each input column's two rows are blended once for all the output
// columns that read it, which gives the same sums as blending columns first, as they wrap alike in 16 bits.
void fixed_bilinear_bytes(const crouton_desc& out, const crouton_desc& in, const FixedAxis& rows,
                          const FixedAxis& columns);

// Bilinear by the two axes' taps. With `cascaded`, the pixel between four inputs at weights K/2 on both axes is the
// mean of two rounded means instead. 8-bit sums fit 16 bits for the units up to 16, so they go in 16-bit lanes.
template <typename Code>
void fixed_bilinear(const crouton_desc& out, const crouton_desc& in, const FixedAxis& rows, const FixedAxis& columns,
                    bool cascaded = false) {
  if constexpr (sizeof(Code) == 1) {
    if (!cascaded) return fixed_bilinear_bytes(out, in, rows, columns);
  }
  constexpr size_t kStep = detail::kChannelStep<Code>;
  using Sum = std::conditional_t<sizeof(Code) == 1, uint16_t, uint32_t>;
  const ImageOf<Code> image(in), result(out);
  const size_t chunks = result.chunks();
  const uint32_t row_unit = rows.unit(), column_unit = columns.unit();
  const int shift = std::countr_zero(row_unit * column_unit);
  const auto half = static_cast<Sum>(row_unit * column_unit / 2);
  // Two output rows with the same input rows are made from one load of their inputs.
  for (uint32_t y = 0; y < out.height; ++y) {
    const FixedTaps r = rows.taps(static_cast<int32_t>(y));
    const FixedTaps next = y + 1 < out.height ? rows.taps(static_cast<int32_t>(y + 1)) : FixedTaps{-1, -1, 0};
    const bool paired = !cascaded && next.first == r.first && next.second == r.second;
    const auto upper = image.row(r.first), lower = image.row(r.second), place = result.row(y);
    const auto below = result.row(paired ? y + 1 : y);
    const auto wy1 = static_cast<Sum>(r.weight), wy0 = static_cast<Sum>(row_unit - r.weight);
    const auto vy1 = static_cast<Sum>(next.weight), vy0 = static_cast<Sum>(row_unit - next.weight);
    const bool middle_row = 2 * r.weight == row_unit;
    for (uint32_t x = 0; x < out.width; ++x) {
      const FixedTaps c = columns.taps(static_cast<int32_t>(x));
      const auto left = image.column(c.first), right = image.column(c.second), across = result.column(x);
      const auto pa = image.pixel(upper + left), pb = image.pixel(upper + right);
      const auto pc = image.pixel(lower + left), pd = image.pixel(lower + right);
      const auto to = result.pixel(place + across), to_below = result.pixel(below + across);
      const auto wx1 = static_cast<Sum>(c.weight), wx0 = static_cast<Sum>(column_unit - c.weight);
      const bool means = cascaded && middle_row && 2 * c.weight == column_unit;
      for (size_t chunk = 0; chunk < chunks; ++chunk) {
        const Code* a = pa.chunk(chunk);
        const Code* b = pb.chunk(chunk);
        const Code* cc = pc.chunk(chunk);
        const Code* d = pd.chunk(chunk);
        Code* o = to.chunk(chunk);
        if (means) {
          for (size_t i = 0; i < kChunkChannels * kStep; i += kStep) {
            const uint32_t top = (uint32_t{a[i]} + b[i] + 1) >> 1, bottom = (uint32_t{cc[i]} + d[i] + 1) >> 1;
            o[i] = static_cast<Code>((top + bottom + 1) >> 1);
          }
          continue;
        }
        if (paired) {
          Code* o_below = to_below.chunk(chunk);
          for (size_t i = 0; i < kChunkChannels * kStep; i += kStep) {
            const auto top = static_cast<Sum>(wx0 * a[i] + wx1 * b[i]);
            const auto bottom = static_cast<Sum>(wx0 * cc[i] + wx1 * d[i]);
            o[i] = static_cast<Code>(static_cast<Sum>(wy0 * top + wy1 * bottom + half) >> shift);
            o_below[i] = static_cast<Code>(static_cast<Sum>(vy0 * top + vy1 * bottom + half) >> shift);
          }
          continue;
        }
        for (size_t i = 0; i < kChunkChannels * kStep; i += kStep) {
          const Sum sum = static_cast<Sum>(wy0 * static_cast<Sum>(wx0 * a[i] + wx1 * b[i]) +
                                           wy1 * static_cast<Sum>(wx0 * cc[i] + wx1 * d[i]) + half);
          o[i] = static_cast<Code>(sum >> shift);
        }
      }
    }
    if (paired) ++y;
  }
}

// A copy of the nearest input pixel; the factors' mappings must be asymmetric.
template <typename Code>
void fixed_nearest(const crouton_desc& out, const crouton_desc& in, const FixedAxis& rows, const FixedAxis& columns) {
  constexpr size_t kStep = detail::kChannelStep<Code>;
  const ImageOf<Code> image(in);
  detail::for_each_output<Code>(out, [&](uint32_t y, uint32_t x, size_t chunk, Code* result) {
    const Code* from =
        image.pixel(rows.nearest(static_cast<int32_t>(y)), columns.nearest(static_cast<int32_t>(x))).chunk(chunk);
    for (size_t i = 0; i < kChunkChannels * kStep; i += kStep) result[i] = from[i];
  });
}

// Anti-aliased reduction by F: output (y, x) is the sum over 2F rows F y + i and 2F columns F x + j of the byte
// weights row[2F y + i] column[2F x + j] times the input, in units of 2^-16, truncated; taps past the input add 0.
template <int kFactor>
void antialiased_reduction(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                           const uint8_t* column_weights) {
  constexpr int kTaps = 2 * kFactor;
  const ImageOf<uint8_t> image(in);
  detail::for_each_output<uint8_t>(out, [&](uint32_t y, uint32_t x, size_t chunk, uint8_t* result) {
    uint32_t sums[kChunkChannels] = {};
    for (int i = 0; i < kTaps; ++i) {
      const uint32_t row = kFactor * y + i;
      if (row >= in.height) break;
      uint32_t across[kChunkChannels] = {};
      for (int j = 0; j < kTaps; ++j) {
        const uint32_t column = kFactor * x + j;
        if (column >= in.width) break;
        const uint32_t weight = column_weights[kTaps * x + j];
        const uint8_t* from = image.pixel(row, column).chunk(chunk);
        for (size_t c = 0; c < kChunkChannels; ++c) across[c] += weight * from[c];
      }
      const uint32_t weight = row_weights[kTaps * y + i];
      for (size_t c = 0; c < kChunkChannels; ++c) sums[c] += weight * across[c];
    }
    for (size_t c = 0; c < kChunkChannels; ++c)
      result[c] = static_cast<uint8_t>(std::min<uint32_t>(sums[c] >> 16, 255));
  });
}

// Bilinear over flat images of `depth` channels: every image alike, pixels of one row at the row's taps.
struct FlatImages {
  int32_t batch, out_h, out_w, in_h, in_w, depth;
};

void fixed_bilinear_flat(uint8_t* out, const uint8_t* in, const FlatImages& sizes, const FixedAxis& rows,
                         const FixedAxis& columns, int32_t kept_channels);

}  // namespace kivra
