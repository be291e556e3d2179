/*
 * Scales each code's distance from the input zero by one factor at or above that zero, and by its
 * channel's own factor below it. The 8-bit entries compute both cases in vectors and select by
 * sign, while the 16-bit entry branches for each element in 64-bit integers.
 */
#include "kernels/elementwise/prelu_kernels.h"

#include "kernels/elementwise/block_walk.h"
#include "kernels/elementwise/lane_steps.h"

namespace kivra {
namespace {

using simd::splat;

// `Lane` sets the width in which `function` computes. There is one slope for each channel, and the
// walk spreads them to match the codes.
template <typename Lane, typename Slope, typename Function>
void map_bytes_by_slope(Function function, BlockTable out, BlockTable in, const Slope* slopes, size_t positions,
                        size_t depth_blocks) {
  const auto rule = [=](size_t count, uint8_t* results, const uint8_t* codes, const Slope* spread) {
    simd::transform<Lane>(count, function, results, codes, spread);
  };
  map_blocks_by_channel<uint8_t>(rule, {positions * depth_blocks}, depth_blocks, out, blocks_of<uint8_t>(in),
                                 values_of(slopes));
}

}  // namespace

void sorvik_prelu_u8(BlockTable out, BlockTable in, const uint8_t* slopes, size_t positions, size_t depth_blocks,
                     PreluZeros zeros, int32_t negative_multiplier, int32_t positive_multiplier, PreluShifts shifts) {
  const auto prelu = [=](auto codes, auto slope_codes) {
    const auto word = splat<int32_t>;
    const auto x = codes - word(zeros.in);
    const auto shifted =
        simd::IfNegativeThenElse(x, simd::shift_left(x * (slope_codes - word(zeros.slope)), shifts.negative),
                                 simd::shift_left(x, shifts.positive));
    const auto multiplier = simd::IfNegativeThenElse(x, word(negative_multiplier), word(positive_multiplier));
    // Clamping before the output zero is added keeps that sum far from overflow.
    return simd::clamp(simd::rounding_q31_multiply(shifted, multiplier), INT16_MIN, INT16_MAX) + word(zeros.out);
  };
  map_bytes_by_slope<int32_t>(prelu, out, in, slopes, positions, depth_blocks);
}

void sorvik_prelu_u8_scaled(BlockTable out, BlockTable in, const int16_t* slopes, size_t positions, size_t depth_blocks,
                            PreluZeros zeros, int16_t positive_multiplier, int shift) {
  // The last step divides by 2^shift after adding, so the zero is scaled up first: with a zero of
  // 10 and a shift of 2, 100 becomes (100 + 40) / 4 = 35.
  const ByteOutputStage finish(shift_left(zeros.out, shift), shift);
  const auto prelu = [=](auto codes, auto slope) {
    // A difference of two bytes is at most 255 in size, and 255 * 128 = 32640 still fits 16 bits.
    // The extra bits keep precision in the Q15 product.
    const auto x = simd::ShiftLeft<7>(codes - splat<int16_t>(zeros.in));
    return finish(
        simd::rounding_q15_multiply(x, simd::IfNegativeThenElse(x, slope, splat<int16_t>(positive_multiplier))));
  };
  map_bytes_by_slope<int16_t>(prelu, out, in, slopes, positions, depth_blocks);
}

void prelu_h_111d(BlockTable out, BlockTable in, const PreluScales* scales, int shift, size_t depth, size_t positions,
                  uint16_t in_zero, uint16_t out_zero, size_t in_depth_blocks, size_t out_depth_blocks) {
  const auto rule = [=](size_t count, uint16_t* results, const uint16_t* codes, const PreluScales* spread) {
    std::transform(codes, codes + count, spread, results, [=](int64_t code, PreluScales scale) {
      // Below the zero the distance is counted as positive, so the sign comes from
      // `scale.negative`: 10 steps below with -3 and a shift of 1 give -15.
      const int64_t scaled = code >= in_zero ? (code - in_zero) * scale.positive : (in_zero - code) * scale.negative;
      return saturate_cast<uint16_t>(rounding_shift_right(scaled, shift) + out_zero);
    });
  };
  for (size_t depth_block = 0; depth_block < ceil_div(depth, kBlockChannels); ++depth_block) {
    const auto spread = channels_of_depth_block<uint16_t>(scales, depth, depth_block);
    for (size_t position = 0; position < positions; ++position) {
      // Input and output may differ in depth: at position 2, depth block 1, tables with 4 and 3
      // depth blocks are read at 9 and written at 7.
      map_blocks<uint16_t>(rule, {1}, out + position * out_depth_blocks + depth_block,
                           blocks_of<uint16_t>(in + position * in_depth_blocks + depth_block), spread);
    }
  }
}

}  // namespace kivra
