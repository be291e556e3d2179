/*
 * Resizes images by fixed factors with integer arithmetic, on blocked tensors and on flat byte
 * images. The entry points at the end only choose axes: each builds one FixedAxis for rows and one
 * for columns, which give an output position its two input positions and a weight, and passes them
 * to a shared routine. For blocked bytes, fixed_bilinear_bytes groups output rows that read the
 * same input rows, and bilinear_band computes them a few channel chunks at a time, carrying
 * blended input columns from one output column to the next. Flat images go through a scalar loop
 * with the same rounding.
 */
#include "kernels/resize/fixed_resize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "kernels/resize/resize_kernels.h"
#include "kernels/simd.h"

namespace kivra {
namespace {

using Words = simd::Vector<uint16_t>;
// Codes are widened to 16 bits, so a chunk spans this many vectors. The lane count must divide the
// chunk's channels: a remainder would leave channels unwritten, and a vector wider than a chunk
// would make this zero.
constexpr size_t kChunkVectors = kChunkChannels / simd::kLanes<uint16_t>;
constexpr size_t kChunksAtOnce = 4;

// The high bytes of the lanes of `first` at `to_first` and those of `second` at `to_second`, in one shuffle.
HWY_INLINE void store_high_bytes(Words first, uint8_t* to_first, Words second, uint8_t* to_second) {
  // In little-endian order the high byte of each 16-bit lane is an odd byte. ConcatOdd puts those
  // of its last argument in the lower half, which is why `second` is passed before `first`.
  const simd::Tag<uint8_t> bytes;
  const simd::Half<simd::Tag<uint8_t>> half;
  const auto both = simd::ConcatOdd(bytes, simd::BitCast(bytes, second), simd::BitCast(bytes, first));
  simd::StoreU(simd::LowerHalf(half, both), half, to_first);
  simd::StoreU(simd::UpperHalf(half, both), half, to_second);
}

// Output rows from `first_row` on that all read the same two input rows, kChunks chunks of channels from
// `first_chunk`. Along a row an input column serves one to several outputs, so its rows are blended once and kept
// while outputs read it. Between two input columns an output is (K left + K^2 / 2 + w (right - left)) >> shift, as
// the weights sum to K; that is the same sum as blending columns first, and below 2^16. Scaled by 2^(8 - shift)
// from the start, the sum keeps the output in its high byte.
template <size_t kRows, size_t kChunks>
void bilinear_band(const ImageOf<uint8_t>& image, const ImageOf<uint8_t>& result, const FixedAxis& rows,
                   const FixedAxis& columns, uint32_t first_row, size_t first_chunk) {
  using Blend = std::array<std::array<std::array<Words, kChunkVectors>, kRows>, kChunks>;
  // The taps of the first row stand for the whole band; only the weight is looked up again for
  // each row. A caller that passes kRows = 2 must have checked that both rows have the same taps.
  const FixedTaps taps = rows.taps(static_cast<int32_t>(first_row));
  const uint32_t row_unit = rows.unit(), column_unit = columns.unit();
  // Counting trailing zeros gives the logarithm only if both units are powers of two, and their
  // product K may not exceed 256 or the shift turns negative. With units of 4 and 4, K is 16 and
  // scale is 4. The largest sum is then 255 * 256 + 128 = 65408, which still fits 16 bits.
  const int scale = 8 - std::countr_zero(row_unit * column_unit);
  const Words unit = simd::splat<uint16_t>(static_cast<uint16_t>(column_unit));
  // This is the rounding term K / 2 after scaling by 256 / K, hence 128 for every K.
  const Words half = simd::splat<uint16_t>(128);
  std::array<Words, kRows> upper_weight, lower_weight;
  std::array<ImageOf<uint8_t>::Place, kRows> places;
  for (size_t k = 0; k < kRows; ++k) {
    const uint32_t weight = rows.taps(static_cast<int32_t>(first_row + k)).weight;
    upper_weight[k] = simd::splat<uint16_t>(static_cast<uint16_t>((row_unit - weight) << scale));
    lower_weight[k] = simd::splat<uint16_t>(static_cast<uint16_t>(weight << scale));
    places[k] = result.row(first_row + k);
  }
  // A place is the sum of a row part and a column part, so the row parts are computed once here
  // and the column part is added for each column.
  const auto upper = image.row(taps.first), lower = image.row(taps.second);
  // Vectors are written and copied one by one: copies of whole arrays of them go through memory in halves.
  const auto blend = [&](int32_t column, Blend& blended) HWY_ATTR {
    const auto across = image.column(column);
    const auto top = image.pixel(upper + across), bottom = image.pixel(lower + across);
    for (size_t j = 0; j < kChunks; ++j) {
      const uint8_t* a = top.chunk(first_chunk + j);
      const uint8_t* c = bottom.chunk(first_chunk + j);
      for (size_t i = 0; i < kChunkVectors; ++i) {
        const Words upper_codes = simd::load_as<uint16_t>(a + i * simd::kLanes<uint16_t>);
        const Words lower_codes = simd::load_as<uint16_t>(c + i * simd::kLanes<uint16_t>);
        for (size_t k = 0; k < kRows; ++k) {
          blended[j][k][i] = upper_weight[k] * upper_codes + lower_weight[k] * lower_codes;
        }
      }
    }
  };
  const auto each = [](auto function) HWY_ATTR {
    for (size_t j = 0; j < kChunks; ++j) {
      for (size_t k = 0; k < kRows; ++k) {
        for (size_t i = 0; i < kChunkVectors; ++i) function(j, k, i);
      }
    }
  };
  // When the outputs move on by one input column, the right blend becomes the left one.
  Blend blends[2], base, step;
  Blend* left = &blends[0];
  Blend* right = &blends[1];
  // No input column has index -1, so the first output column finds neither blend filled and
  // computes what it needs.
  int32_t left_column = -1, right_column = -1;
  for (uint32_t x = 0; x < result.width(); ++x) {
    const FixedTaps c = columns.taps(static_cast<int32_t>(x));
    if (c.first != left_column || c.second != right_column) {
      // Going from taps (0, 1) to (1, 2), the swap makes column 1 the left blend and leaves column
      // 0 on the right, where column 2 then overwrites it: one new blend instead of two. Only the
      // pointers move.
      if (c.first == right_column) {
        std::swap(left, right);
        std::swap(left_column, right_column);
      } else if (c.first != left_column) {
        blend(c.first, *left);
        left_column = c.first;
      }
      if (c.second != right_column) {
        // Both taps name the same column when an edge is clamped. Going from (2, 3) to (3, 3), the
        // swap has already put column 3 on the left, so it is copied and the step becomes zero.
        // This test relies on left_column being up to date, so the left side has to be settled
        // first.
        if (c.second == left_column) {
          each([&](size_t j, size_t k, size_t i) HWY_ATTR { (*right)[j][k][i] = (*left)[j][k][i]; });
        } else {
          blend(c.second, *right);
        }
        right_column = c.second;
      }
      // These depend only on the pair of input columns, so outputs that differ just in weight
      // reuse them.
      each([&](size_t j, size_t k, size_t i) HWY_ATTR {
        base[j][k][i] = (*left)[j][k][i] * unit + half;
        // The difference may be negative and wraps modulo 2^16. That does no harm, because the
        // final sum is taken modulo 2^16 too and its true value lies within range.
        step[j][k][i] = (*right)[j][k][i] - (*left)[j][k][i];
      });
    }
    const Words weight = simd::splat<uint16_t>(static_cast<uint16_t>(c.weight));
    const auto across = result.column(x);
    // The sums of all rows, chunks and vectors are collected first so that any two neighbours can
    // share one shuffle, even when they belong to different chunks or rows.
    constexpr size_t kResults = kChunks * kRows * kChunkVectors;
    Words sums[kResults];
    uint8_t* places_of[kResults];
    size_t n = 0;
    for (size_t k = 0; k < kRows; ++k) {
      const auto pixel = result.pixel(places[k] + across);
      for (size_t j = 0; j < kChunks; ++j) {
        uint8_t* to = pixel.chunk(first_chunk + j);
        for (size_t i = 0; i < kChunkVectors; ++i, ++n) {
          // With units of 4, both weights 1, upper codes 10 and 20 and lower codes 30 and 40, the
          // left blend is 48 * 10 + 16 * 30 = 960 and the right one 1600. The base is 960 * 4 +
          // 128 = 3968 and the step 640, so the sum is 4608, whose high byte is 18, the rounded
          // 17.5.
          sums[n] = base[j][k][i] + weight * step[j][k][i];
          places_of[n] = to + i * simd::kLanes<uint16_t>;
        }
      }
    }
    for (n = 0; n + 1 < kResults; n += 2) store_high_bytes(sums[n], places_of[n], sums[n + 1], places_of[n + 1]);
    // The count is odd only for a single row with one or three chunks and an odd number of vectors
    // in a chunk. The last sum then has no partner and is narrowed alone.
    if constexpr (kResults % 2 != 0) {
      const simd::Rebind<uint8_t, simd::Tag<uint16_t>> bytes;
      simd::StoreU(simd::keep_low_bits(bytes, simd::ShiftRight<8>(sums[kResults - 1])), bytes, places_of[kResults - 1]);
    }
  }
}

// Covers all chunks of the band, four at a time and then the rest in one call: 7 chunks run as 4
// and 3. The switch lists the remainders below four, so changing kChunksAtOnce means changing its
// cases, which the assertion enforces.
template <size_t kRows>
void bilinear_band(const ImageOf<uint8_t>& image, const ImageOf<uint8_t>& result, const FixedAxis& rows,
                   const FixedAxis& columns, uint32_t first_row) {
  static_assert(kChunksAtOnce == 4);
  size_t chunk = 0;
  for (; chunk + kChunksAtOnce <= result.chunks(); chunk += kChunksAtOnce) {
    bilinear_band<kRows, kChunksAtOnce>(image, result, rows, columns, first_row, chunk);
  }
  switch (result.chunks() - chunk) {
    case 1:
      return bilinear_band<kRows, 1>(image, result, rows, columns, first_row, chunk);
    case 2:
      return bilinear_band<kRows, 2>(image, result, rows, columns, first_row, chunk);
    case 3:
      return bilinear_band<kRows, 3>(image, result, rows, columns, first_row, chunk);
    default:
      return;
  }
}

}  // namespace

// Walks the output rows and pairs a row with the next when both read the same two input rows, so
// the input is loaded once for two results. Three such rows in succession become a pair and a
// single.
void fixed_bilinear_bytes(const crouton_desc& out, const crouton_desc& in, const FixedAxis& rows,
                          const FixedAxis& columns) {
  const ImageOf<uint8_t> image(in), result(out);
  for (uint32_t y = 0; y < out.height; ++y) {
    const FixedTaps r = rows.taps(static_cast<int32_t>(y));
    // The last row has no successor; taps of -1 match no real row, so it is computed alone.
    const FixedTaps next = y + 1 < out.height ? rows.taps(static_cast<int32_t>(y + 1)) : FixedTaps{-1, -1, 0};
    if (next.first == r.first && next.second == r.second) {
      // The increment passes the first row of the pair and skips the second, on top of the loop's
      // own step.
      bilinear_band<2>(image, result, rows, columns, y++);
    } else {
      bilinear_band<1>(image, result, rows, columns, y);
    }
  }
}

// Writes the output densely, `kept_channels` bytes for each pixel, while the input is stepped by
// its full depth. `kept_channels` may therefore not exceed the depth, and the output needs room
// for batch * out_h * out_w * kept_channels bytes.
void fixed_bilinear_flat(uint8_t* out, const uint8_t* in, const FlatImages& sizes, const FixedAxis& rows,
                         const FixedAxis& columns, int32_t kept_channels) {
  const size_t depth = static_cast<size_t>(sizes.depth), kept = static_cast<size_t>(kept_channels);
  const uint32_t row_unit = rows.unit(), column_unit = columns.unit();
  // As in bilinear_band, the units must be powers of two for this to be the logarithm of their
  // product.
  const int shift = std::countr_zero(row_unit * column_unit);
  const uint32_t half = row_unit * column_unit / 2;
  const size_t in_row = static_cast<size_t>(sizes.in_w) * depth;
  for (int32_t n = 0; n < sizes.batch; ++n) {
    const uint8_t* image = in + static_cast<size_t>(n) * sizes.in_h * in_row;
    for (int32_t y = 0; y < sizes.out_h; ++y) {
      const FixedTaps r = rows.taps(y);
      const uint8_t* upper = image + r.first * in_row;
      const uint8_t* lower = image + r.second * in_row;
      const uint32_t wy1 = r.weight, wy0 = row_unit - wy1;
      for (int32_t x = 0; x < sizes.out_w; ++x) {
        const FixedTaps c = columns.taps(x);
        const uint32_t wx1 = c.weight, wx0 = column_unit - wx1;
        const size_t left = c.first * depth, right = c.second * depth;
        for (size_t k = 0; k < kept; ++k) {
          // The four weights add up to the product of the units, so the result never exceeds 255.
          // For the codes 10, 20, 30 and 40 with units of 4 and weights of 1 the sum is 280, and
          // (280 + 8) >> 4 gives 18, the same as the vector form.
          const uint32_t sum = wy0 * (wx0 * upper[left + k] + wx1 * upper[right + k]) +
                               wy1 * (wx0 * lower[left + k] + wx1 * lower[right + k]);
          *out++ = static_cast<uint8_t>((sum + half) >> shift);
        }
      }
    }
  }
}

// Integer factors.

void resizebilin_b_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  // Only the row phase comes from the caller; the columns start at phase 0.
  fixed_bilinear<uint8_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width));
}
void resizebilin_h_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width),
                           true);
}
void resizebilin_b_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::asymmetric(4, r0, in.height), FixedAxis::asymmetric(4, 0, in.width));
}
void resizebilin_h_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::asymmetric(4, r0, in.height), FixedAxis::asymmetric(4, 0, in.width));
}
void resizebilin_b_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  // Here the caller sets the phase of both axes.
  fixed_bilinear<uint8_t>(out, in, FixedAxis::asymmetric(8, r0, in.height), FixedAxis::asymmetric(8, c0, in.width));
}
void resizebilin_h_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::asymmetric(8, r0, in.height), FixedAxis::asymmetric(8, c0, in.width));
}

// The two-fold ones always start at the left edge.
void resizebilin_b_hpc_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  // The unnamed last argument is ignored. The left edge is phase -1 on a half-pixel axis, where
  // the asymmetric entries use 0, so r0 values do not carry over between the two families.
  fixed_bilinear<uint8_t>(out, in, FixedAxis::half_pixel(2, r0, in.height), FixedAxis::half_pixel(2, -1, in.width));
}
void resizebilin_h_hpc_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::half_pixel(2, r0, in.height), FixedAxis::half_pixel(2, -1, in.width));
}
void resizebilin_b_hpc_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::half_pixel(4, r0, in.height), FixedAxis::half_pixel(4, c0, in.width));
}
void resizebilin_h_hpc_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::half_pixel(4, r0, in.height), FixedAxis::half_pixel(4, c0, in.width));
}
void resizebilin_h_hpc_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::half_pixel(8, r0, in.height), FixedAxis::half_pixel(8, c0, in.width));
}

void resizebilin_b_xhalf(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  // The column phase is accepted but not used; columns start at 0.
  fixed_bilinear<uint8_t>(out, in, FixedAxis::box(r0, in.height), FixedAxis::box(0, in.width));
}
void resizebilin_h_xhalf(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::box(r0, in.height), FixedAxis::box(0, in.width));
}

void resizebilin_b_1x1toNxM(const crouton_desc& out, const crouton_desc& in, int32_t) {
  // The input size is given as 1 by 1 instead of being read from `in`, whose own height and width
  // play no part in the axes.
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(1, 0, 1), FixedAxis::asymmetric(1, 0, 1));
}
void resizebilin_h_1x1toNxM(const crouton_desc& out, const crouton_desc& in) {
  fixed_nearest<uint16_t>(out, in, FixedAxis::asymmetric(1, 0, 1), FixedAxis::asymmetric(1, 0, 1));
}

void resizenear_b_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  // The axes are those of resizebilin_b_x2, so r0 means the same in both.
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width));
}
void resizenear_h_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_nearest<uint16_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width));
}
void resizenear_b_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(4, r0, in.height), FixedAxis::asymmetric(4, 0, in.width));
}
void resizenear_b_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(8, r0, in.height), FixedAxis::asymmetric(8, c0, in.width));
}

// Anti-aliased reductions.

void resizebilin_aa_b_xhalf_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                                const uint8_t* column_weights, int32_t, int32_t) {
  // The weights come entirely from the caller's two tables, and the two trailing integers are not
  // read.
  antialiased_reduction<2>(out, in, row_weights, column_weights);
}
void resizebilin_aa_b_xqtr_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                               const uint8_t* column_weights, int32_t, int32_t) {
  antialiased_reduction<4>(out, in, row_weights, column_weights);
}
void resizebilin_aa_b_xEighth_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                                  const uint8_t* column_weights, int32_t, int32_t) {
  antialiased_reduction<8>(out, in, row_weights, column_weights);
}

// Flat images.

void resizebilin_b_hpc_x2_flat(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w,
                               int32_t in_h, int32_t in_w, int32_t depth, int32_t r0) {
  // The sizes are filled in by position and all are plain integers, so a swapped pair would still
  // compile; output sizes go before input sizes.
  fixed_bilinear_flat(out, in, {batch, out_h, out_w, in_h, in_w, depth}, FixedAxis::half_pixel(2, r0, in_h),
                      FixedAxis::half_pixel(2, -1, in_w), depth);
}
void resizebilin_b_x4_flat(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w, int32_t in_h,
                           int32_t in_w, int32_t depth, int32_t r0) {
  fixed_bilinear_flat(out, in, {batch, out_h, out_w, in_h, in_w, depth}, FixedAxis::asymmetric(4, r0, in_h),
                      FixedAxis::asymmetric(4, 0, in_w), depth);
}
void resizebilin_b_x4_flat_pack3(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w,
                                 int32_t in_h, int32_t in_w, int32_t depth, int32_t r0) {
  // Keeps at most the first three channels: with depth 4 the input advances 4 bytes for each pixel
  // and the output 3. Depths of 1 to 3 are kept whole.
  fixed_bilinear_flat(out, in, {batch, out_h, out_w, in_h, in_w, depth}, FixedAxis::asymmetric(4, r0, in_h),
                      FixedAxis::asymmetric(4, 0, in_w), std::min(depth, 3));
}

}  // namespace kivra
