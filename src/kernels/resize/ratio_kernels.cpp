// The fixed ratios of segmentation networks (65 to 513 and 128 to 513) and the float16 row kernel.
#include <array>

#include "kernels/float16.h"
#include "kernels/resize/fixed_resize.h"
#include "kernels/resize/resize_kernels.h"

namespace kivra {
namespace {

constexpr uint32_t kStep65To513 = 544196636;  // 65 / 513 in 32.32, truncated
// The gain in weight from one output column to the next, in Q15 and rounded down: 544196636 >> 17
// is 4151.
constexpr uint32_t kStep65To513Q15 = kStep65To513 >> 17;

// Gives r0 + offset / 2^32 + step * y as a signed 32.32 number, with the step put together from
// its two words. Converting r0 through int64 keeps its sign, so r0 = -1 fills the upper word with
// ones, and sums wrap instead of overflowing.
constexpr int64_t position(int32_t r0, uint32_t offset, uint32_t step_low, uint32_t step_high, uint32_t y) {
  const int64_t step = static_cast<int64_t>(uint64_t{step_high} << 32 | step_low);
  return wrapping_add(wrapping_add(static_cast<int64_t>(uint64_t(int64_t{r0}) << 32), int64_t{offset}),
                      wrapping_mul(step, int64_t{y}));
}

// The arithmetic shift rounds down, also below zero, which matches a fraction that is never
// negative: -0.75 splits into whole -1 and fraction 0.25.
constexpr int32_t whole(int64_t p) { return static_cast<int32_t>(p >> 32); }
constexpr uint32_t fraction(int64_t p) { return static_cast<uint32_t>(p); }

// A doubling multiply that keeps the rounded high half: (2 d w + 2^15) / 2^16, saturated to 32 bits.
constexpr int64_t doubling_high(int64_t d, int64_t w) {
  // With w in Q15 this is d * w / 2^15, where halves round up: d = 3 and w = 16384 give 2, d = -3
  // gives -1. Weights stored doubled give twice that product, which callers halve later.
  return saturate_cast<int32_t>((2 * d * w + (int64_t{1} << 15)) >> 16);
}

// Half-pixel tables of 128 to 513: interval i holds the outputs whose upper tap is i.
struct HalfPixelTables {
  // Adding 255 before the division rounds up: first[0] = 640 / 256 = 2 and first[1] = 1666 / 256 =
  // 6, so interval 0 holds outputs 2 to 5.
  std::array<int32_t, 129> first{};   // the first output of each interval, and 513 past the last
  std::array<int32_t, 128> weight{};  // the doubled Q15 weight of the first output on the next input

  static constexpr int32_t kIncrement = 16352;  // twice the Q15 value of 128 / 513

  constexpr HalfPixelTables() {
    for (int32_t i = 0; i < 128; ++i) {
      // s(y) = (y + 0.5) 128 / 513 - 0.5 >= i where 256 y >= 1026 i + 385.
      first[i] = (1026 * i + 385 + 255) / 256;
      const int64_t numerator = int64_t{32768} * (256 * first[i] - 385 - 1026 * i);  // over 1026
      // Rounded to the nearest Q15 value first and doubled after, so every entry is even. For i =
      // 0 the numerator is 32768 * 127, which rounds to 4056 and is stored as 8112.
      weight[i] = static_cast<int32_t>(2 * ((2 * numerator + 1026) / 2052));
    }
    first[128] = 513;
  }

  // The interval of an output, or -1 before the first.
  static constexpr int32_t interval(int32_t output) {
    // Outputs 0 and 1 need their own case because division truncates toward zero: output 1 would
    // give -129 / 1026 = 0 and not -1. From 2 on, the quotient agrees with `first`: output 5 gives
    // 0, output 6 gives 1.
    return output < 2 ? -1 : std::min((256 * output - 385) / 1026, 127);
  }
};

constexpr HalfPixelTables kHalfPixel128To513;

constexpr int32_t saturate_u16(int64_t value) { return static_cast<int32_t>(clamp_to<int64_t>(value, 0, 65535)); }

}  // namespace

// Blends the two rows of each tap column in Q15, then moves between the two blends by equal steps.
// Weights are computed exactly only at the start of a run of outputs that share their taps. Inside
// a run they grow by a truncated or rounded increment, so both loops depend on visiting outputs in
// order.
void resizebilin_b_65to513(const crouton_desc& out, const crouton_desc& in, uint32_t row_offset, int32_t r0,
                           uint32_t step_low, uint32_t step_high) {
  const ImageOf<uint8_t> image(in);
  const ImageOf<uint8_t> result(out);
  const int32_t last_row = static_cast<int32_t>(in.height) - 1, last_column = static_cast<int32_t>(in.width) - 1;
  const size_t chunks = result.chunks();
  int32_t upper = 0;
  uint32_t wy = 0;
  for (uint32_t y = 0; y < out.height; ++y) {
    const int64_t p = position(r0, row_offset, step_low, step_high, y);
    if (y == 0 || whole(p) != upper) {
      upper = whole(p);
      wy = fraction(p) >> 17;
    } else {
      // Adding the truncated step can differ from a fresh computation. With row steps of 65 / 513
      // from 0, row 8 starts a run at weight 447 and row 9 gets 447 + 4151 = 4598, where its own
      // position would give 4599.
      wy += step_low >> 17;
    }
    // Only the taps are clamped and the weight stays. Outside the input both taps become the same
    // edge row, and since the weights sum to 32768 the blend is that row.
    const int32_t top = clamp_to(upper, 0, last_row), bottom = clamp_to(upper + 1, 0, last_row);
    const auto blended = [&](int32_t column, size_t chunk, size_t c) {
      return int64_t{image.pixel(top, column).chunk(chunk)[c]} * (32768 - wy) +
             int64_t{image.pixel(bottom, column).chunk(chunk)[c]} * wy;
    };
    uint32_t run_start = 0;
    for (uint32_t x = 0; x < out.width; ++x) {
      const int32_t interval = static_cast<int32_t>((uint64_t{x} * kStep65To513) >> 32);
      // A run begins where the interval differs from that of the previous column: columns 0 to 7
      // read interval 0, columns 8 to 15 interval 1.
      if (x == 0 || interval != static_cast<int32_t>((uint64_t{x - 1} * kStep65To513) >> 32)) run_start = x;
      const int64_t f = static_cast<uint32_t>(uint64_t{run_start} * kStep65To513) >> 17;
      const int32_t left = clamp_to(interval, 0, last_column), right = clamp_to(interval + 1, 0, last_column);
      for (size_t chunk = 0; chunk < chunks; ++chunk) {
        uint8_t* to = result.pixel(y, x).chunk(chunk);
        for (size_t c = 0; c < kChunkChannels; ++c) {
          const int64_t a = blended(left, chunk, c), b = blended(right, chunk, c);
          // The blends are in Q15, and so is this change per output column, rounded to nearest.
          const int64_t increment = ((b - a) * kStep65To513Q15 * 2 + (1 << 15)) >> 16;
          // Each product is shifted by 16 and the sum doubled, which loses the lowest bits of each
          // separately. For blends of 0 and 255 * 32768 at x = 15, f is 447 and the increment
          // 1058505, so the value is 113984 + 7 * 1058505 = 7523519, stored as 230.
          const int64_t value = 2 * (((a * (32768 - f)) >> 16) + ((b * f) >> 16)) + (x - run_start) * increment;
          to[c] = static_cast<uint8_t>(clamp_to<int64_t>((value + (1 << 14)) >> 15, 0, 255));
        }
      }
    }
  }
}

// Unlike the 8-bit kernel, this computes the weights of each output from its own position, so no
// output depends on the one before it.
void resizebilin_h_128to513(const crouton_desc& out, const crouton_desc& in, uint32_t row_offset, int32_t r0,
                            uint32_t step_low, uint32_t step_high) {
  const ImageOf<uint16_t> image(in);
  const int32_t last_row = static_cast<int32_t>(in.height) - 1, last_column = static_cast<int32_t>(in.width) - 1;
  detail::for_each_output<uint16_t>(out, [&](uint32_t y, uint32_t x, size_t chunk, uint16_t* to) {
    const int64_t p = position(r0, row_offset, step_low, step_high, y);
    const int32_t top = clamp_to(whole(p), 0, last_row), bottom = clamp_to(whole(p) + 1, 0, last_row);
    const int64_t wy = fraction(p) >> 17;
    const int32_t left = clamp_to(static_cast<int32_t>(128 * x / 513), 0, last_column);
    const int32_t right = std::min(left + 1, last_column);
    // The remainder of the column division becomes a Q15 weight, rounded down: x = 5 gives 640, so
    // the left tap is 1, the remainder 127 and the weight 8112.
    const int64_t w_right = int64_t{128 * x % 513} * 32768 / 513, w_left = 32768 - w_right;
    const uint16_t* a = image.pixel(top, left).chunk(chunk);
    const uint16_t* b = image.pixel(top, right).chunk(chunk);
    const uint16_t* c = image.pixel(bottom, left).chunk(chunk);
    const uint16_t* d = image.pixel(bottom, right).chunk(chunk);
    for (size_t i = 0; i < 2 * kChunkChannels; i += 2) {
      // A row blend is at most 65535 * 32768, just below 2^31, so neither it nor the difference of
      // two can saturate in doubling_high.
      const int64_t upper = a[i] * w_left + b[i] * w_right, lower = c[i] * w_left + d[i] * w_right;
      // Halving leaves a Q14 value with one rounding, and the store rounds again. Merging the two
      // steps could change the lowest bit of results.
      const int64_t v = (upper + doubling_high(lower - upper, wy) + 1) >> 1;
      to[i] = static_cast<uint16_t>(saturate_u16((v + (1 << 13)) >> 14));
    }
  });
}

// Filters the two tap rows horizontally to 16-bit codes, then blends those vertically, with both
// axes on the same interval tables. Rows are looked up by their number in the image, and only the
// reads from the input subtract `input_row_base`.
void resizebilin_h_128to513_hpc(const crouton_desc& out, const crouton_desc& in, uint32_t, int32_t,
                                int32_t input_row_base, int32_t output_row_base) {
  const HalfPixelTables& tables = kHalfPixel128To513;
  const ImageOf<uint16_t> image(in);
  const int32_t last_row = static_cast<int32_t>(in.height) - 1, last_column = static_cast<int32_t>(in.width) - 1;
  const int32_t first_interval = tables.interval(output_row_base);
  const auto vo = [](int64_t d, int64_t w) { return doubling_high(d, w); };
  // One input row filtered to output column x.
  const auto filtered = [&](int32_t row, uint32_t x, size_t chunk, size_t c) -> int64_t {
    const int32_t interval = tables.interval(static_cast<int32_t>(x));
    if (interval < 0) return image.pixel(row, 0).chunk(chunk)[c];
    const int64_t l = image.pixel(row, std::min(interval, last_column)).chunk(chunk)[c];
    const int64_t r = image.pixel(row, std::min(interval + 1, last_column)).chunk(chunk)[c];
    const int64_t j = static_cast<int64_t>(x) - tables.first[interval];
    // The sum holds twice the result until the last shift, which rounds down. With l = 0, r = 1000
    // and x = 3, it is 248 + 1 * 499 = 747, giving 373.
    return saturate_u16((2 * l + vo(r - l, tables.weight[interval]) + j * vo(r - l, HalfPixelTables::kIncrement)) >> 1);
  };
  detail::for_each_output<uint16_t>(out, [&](uint32_t y, uint32_t x, size_t chunk, uint16_t* to) {
    const int32_t image_row = output_row_base + static_cast<int32_t>(y);
    const int32_t interval = tables.interval(image_row);
    const int32_t upper = clamp_to(std::max(interval, 0) - input_row_base, 0, last_row);
    const int32_t lower = clamp_to(interval + 1 - input_row_base, 0, last_row);
    // When a slice begins inside an interval, k0 counts the rows of that interval before the
    // slice. They go into the starting weight, and only the rows after them are added as rounded
    // increments. For `output_row_base` 4, k0 is 2 and w15 is (8112 + 2 * 16352) >> 1 = 20408.
    const int32_t k0 = interval == first_interval ? output_row_base - tables.first[std::max(interval, 0)] : 0;
    const int32_t k = interval < 0 ? 0 : image_row - tables.first[interval];
    const int64_t w15 = interval < 0 ? 0 : (tables.weight[interval] + k0 * HalfPixelTables::kIncrement) >> 1;
    for (size_t c = 0; c < kChunkChannels; ++c) {
      const int64_t hu = filtered(upper, x, chunk, 2 * c);
      // Rows ahead of the first interval have no row above to blend with, so they take the
      // filtered top row unchanged.
      if (interval < 0) {
        to[2 * c] = static_cast<uint16_t>(hu);
        continue;
      }
      const int64_t hl = filtered(lower, x, chunk, 2 * c);
      const int64_t value =
          (2 * hu + vo(2 * (hl - hu), w15) + (k - k0) * vo(hl - hu, HalfPixelTables::kIncrement)) >> 1;
      to[2 * c] = static_cast<uint16_t>(saturate_u16(value));
    }
  });
}

// Each view covers a single row of blocks, 8 pixel rows high, so image row numbers are reduced
// modulo 8 before use.
void resizeBL_highprecision_row(void* const* out_cursor, void* const* upper_blocks, void* const* lower_blocks,
                                size_t out_stride, size_t depth_chunks, size_t count, const HighPrecisionRow& row) {
  const auto chunks = static_cast<uint32_t>(depth_chunks);
  const auto width = static_cast<uint32_t>(row.in_width);
  const ImageOf<uint16_t> upper({upper_blocks, chunks, 0, width, 8, chunks * 32});
  const ImageOf<uint16_t> lower({lower_blocks, chunks, 0, width, 8, chunks * 32});
  const ImageOf<uint16_t> result(
      {out_cursor, static_cast<uint32_t>(out_stride), 0, static_cast<uint32_t>(count), 8, chunks * 32});
  const float wy = std::max(row.vertical_weight - 1.0f, 0.0f), wu = 1.0f - wy;
  for (size_t x = 0; x < count; ++x) {
    // Raising a negative position to 0 clears its fraction too, so columns left of the input copy
    // column 0. At the right edge the fraction stays, but both taps are then the same column.
    const int64_t p = std::max<int64_t>(wrapping_add(row.start, wrapping_mul(row.step, static_cast<int64_t>(x))), 0);
    const int32_t x0 = std::min(static_cast<int32_t>(p >> 32), row.in_width - 1);
    const int32_t x1 = std::min(x0 + 1, row.in_width - 1);
    // The top 23 fraction bits become the mantissa of a float in [1, 2), so subtracting 1 is
    // exact: a fraction of 0x40000000 gives 1.25 and then 0.25.
    const float f = std::bit_cast<float>(0x3F800000u | (static_cast<uint32_t>(p) >> 9)) - 1.0f;
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
      const auto element = [&](const ImageOf<uint16_t>& image, int32_t y, int32_t column, size_t c) {
        return static_cast<float>(Float16::from_bits(image.pixel(y % 8, column).chunk(chunk)[2 * c]));
      };
      uint16_t* to = result.pixel(row.out_row % 8, x).chunk(chunk);
      for (size_t c = 0; c < kChunkChannels; ++c) {
        const float a = element(upper, row.upper_row, x0, c), b = element(upper, row.upper_row, x1, c);
        const float cc = element(lower, row.lower_row, x0, c), d = element(lower, row.lower_row, x1, c);
        const float top = a + f * (b - a), bottom = cc + f * (d - cc);
        // Only the even elements belong to this pixel. The odd ones hold its neighbour's channels
        // and must be left alone.
        to[2 * c] = Float16(top * wu + bottom * wy).bits();
      }
    }
  }
}

}  // namespace kivra
