/*
 * Walks the pixels of the output, finds the input pixel each one keeps, and moves its channels
 * over a vector at a time. The named entries at the end only choose a block shape, the steps and a
 * way of rounding; all of them end in for_each_kept. For 8-bit codes the scale decides at run time
 * between copying and requantizing, while 16-bit codes are copied. Nothing is kept between calls.
 */
#include "kernels/decimation/decimate.h"

#include <array>
#include <bit>

#include "kernels/crouton_image.h"
#include "kernels/fixed_point.h"
#include "kernels/simd_fixed_point.h"
#include "kernels/simd_pixels.h"

namespace kivra {

namespace {

// Hands `move` each kept pixel of the input with its place in the output, and the first channel of each vector.
template <typename Lane, typename Image, typename Move>
void for_each_kept(const Image& out, const Image& in, DecimationSteps steps, Move move) {
  // The sizes of `out` alone bound the loops, so the input must have a pixel at every multiple of
  // the steps reached here. Each place is computed afresh, which lets steps cross block boundaries
  // freely. Channels advance by whole vectors: when the depth is no multiple of the lanes, the
  // last vector reaches past it.
  for (size_t y = 0; y < out.height(); ++y) {
    const auto from_row = in.row(y * steps.rows);
    const auto to_row = out.row(y);
    for (size_t x = 0; x < out.width(); ++x) {
      const auto from = in.pixel(from_row + in.column(x * steps.columns));
      const auto to = out.pixel(to_row + out.column(x));
      for (size_t channel = 0; channel < out.depth(); channel += simd::kLanes<Lane>) move(from, to, channel);
    }
  }
}

template <typename Image>
void copy_kept(const Image& out, const Image& in, DecimationSteps steps) {
  using Lane = uint16_t;
  // Lanes of 16 bits hold codes of either width, so one body serves both image types.
  for_each_kept<Lane>(out, in, steps, [](auto from, auto to, size_t channel) {
    simd::store_channels(simd::load_channels<Lane>(from, channel), to, channel);
  });
}

template <typename Image>
void requantize_kept(const Image& out, const Image& in, DecimationSteps steps, const DecimationScale& scale) {
  using Lane = int16_t;
  // Only the low three bits of the right shift count. The output zero and the final shift must
  // both use this reduced value, or the zero would not come back to its own scale.
  const int left = scale.scale.left_shift, right = scale.scale.right_shift % 8;
  const auto in_zero = simd::splat<Lane>(static_cast<Lane>(scale.zeros.in & 0xFF));
  const auto multiplier = simd::splat<Lane>(scale.scale.mantissa);
  // Adding the output zero before the final shift lets one shift round the sum. With a zero of at
  // most 255 and a shift of at most 7 the term is at most 32640, so it still fits.
  const auto out_term = simd::splat<Lane>(saturate_cast<Lane>(int32_t{scale.zeros.out} << right));
  for_each_kept<Lane>(out, in, steps, [&](auto from, auto to, size_t channel) {
    // For code 134, zeros 128 and 10, left 0, mantissa 16384 and right 1: the centred value is 6,
    // the product 3 and the sum 3 + 20 = 23, which gives 12 with rounding and 11 without.
    const auto centred = simd::shift_left(simd::load_channels<Lane>(from, channel) - in_zero, left);
    const auto shifted = simd::saturating_add(simd::rounding_q15_multiply(centred, multiplier), out_term);
    const auto result = scale.rounds ? simd::rounding_shift_right(shifted, right) : simd::shift_right(shifted, right);
    simd::store_channels(result, to, channel);
  });
}

template <typename Image>
void decimate(const Image& out, const Image& in, DecimationSteps steps, const DecimationScale& scale) {
  // This test has to come first: a zero mantissa makes every product 0, so requantizing would turn
  // each code into the output zero.
  if (scale.copies()) return copy_kept(out, in, steps);
  requantize_kept(out, in, steps, scale);
}

template <size_t kRows>
void decimate_blocks(const crouton_desc& out, const crouton_desc& in, DecimationSteps steps,
                     const DecimationScale& scale) {
  using Image = CroutonImage<BlockFormat{.element_bytes = 1, .rows = kRows, .columns = 64 / kRows}>;
  decimate(Image(out), Image(in), steps, scale);
}

// Blocks of other shapes than 8 x 8 x 32 hold the same 2048 bytes.
void decimate_in_blocks_of(uint32_t block_rows, const crouton_desc& out, const crouton_desc& in, DecimationSteps steps,
                           const DecimationScale& scale) {
  // Indexed by the base-2 logarithm of the rows, since the block shape is a template argument and
  // needs one instance per entry.
  constexpr std::array kByRowBits = {decimate_blocks<1>, decimate_blocks<2>, decimate_blocks<4>, decimate_blocks<8>,
                                     decimate_blocks<16>};
  const size_t row_bits = std::countr_zero(block_rows);
  // The single-bit test rejects 0 and also counts such as 12, whose two trailing zeros would
  // otherwise select blocks of 4 rows. For a count outside the table the output stays untouched.
  if (std::has_single_bit(block_rows) && row_bits < kByRowBits.size()) kByRowBits[row_bits](out, in, steps, scale);
}

void decimate_bytes(const crouton_desc& out, const crouton_desc& in, DecimationSteps steps,
                    const DecimationScale& scale) {
  decimate(ImageOf<uint8_t>(out), ImageOf<uint8_t>(in), steps, scale);
}

void copy_words(const crouton_desc& out, const crouton_desc& in, DecimationSteps steps) {
  copy_kept(ImageOf<uint16_t>(out), ImageOf<uint16_t>(in), steps);
}

constexpr DecimationScale truncating(ZeroPair zeros, PackedScale scale) { return {zeros, scale, false}; }
constexpr DecimationScale rounding(ZeroPair zeros, PackedScale scale) { return {zeros, scale, true}; }
// Relies on a default scale having a zero mantissa and zero shifts, which is what copies() looks
// for.
constexpr DecimationScale kCopy{};

}  // namespace

void decimate2x2_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {
  decimate_bytes(out, in, {2, 2}, truncating(zeros, scale));
}

void decimate2x2_b_withscaling_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {
  decimate_bytes(out, in, {2, 2}, truncating(zeros, scale));
}

void decimate1x2_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {
  decimate_bytes(out, in, {1, 2}, rounding(zeros, scale));
}

void decimate2x1_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {
  decimate_bytes(out, in, {2, 1}, rounding(zeros, scale));
}

// `rows` is the vertical step here, not the height of a block.
void decimate_hx2_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                       uint32_t rows) {
  decimate_bytes(out, in, {rows, 2}, rounding(zeros, scale));
}

void decimate2x2wt_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t block_rows) {
  decimate_in_blocks_of(block_rows, out, in, {2, 2}, truncating(zeros, scale));
}

void decimate1x2wt_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t block_rows) {
  decimate_in_blocks_of(block_rows, out, in, {1, 2}, rounding(zeros, scale));
}

void decimate2x1wt_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t block_rows) {
  decimate_in_blocks_of(block_rows, out, in, {2, 1}, rounding(zeros, scale));
}

// `block_rows` comes before the step `rows`; both have the same type, so the compiler accepts them
// swapped.
void decimate_hx2wt_b_copy_00(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows, uint32_t rows) {
  decimate_in_blocks_of(block_rows, out, in, {rows, 2}, kCopy);
}

void decimate_hx2wt_b_withscaling_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                     uint32_t block_rows, uint32_t rows) {
  decimate_in_blocks_of(block_rows, out, in, {rows, 2}, rounding(zeros, scale));
}

void decimate2x1wt_b_copy_00(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows) {
  decimate_in_blocks_of(block_rows, out, in, {2, 1}, kCopy);
}

void decimate2x1wt_b_withscaling_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                    uint32_t block_rows) {
  decimate_in_blocks_of(block_rows, out, in, {2, 1}, rounding(zeros, scale));
}

void decimate_general_b(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t rows, uint32_t columns, uint32_t edge) {
  // Only the input is shifted; the output starts at its first block. Edge 19 means row 2, column
  // 3, so with column steps of 3 output column 2 reads column 3 + 6 = 9, which is column 1 of the
  // next block.
  decimate(ImageOf<uint8_t>(out), ImageOf<uint8_t>::at_edge(in, edge), {rows, columns}, rounding(zeros, scale));
}

void decimate_h_stride2x2_00(const crouton_desc& out, const crouton_desc& in) { copy_words(out, in, {2, 2}); }
void decimate_h_stride2x1_00(const crouton_desc& out, const crouton_desc& in) { copy_words(out, in, {2, 1}); }
void decimate_h_stride1x2_00(const crouton_desc& out, const crouton_desc& in) { copy_words(out, in, {1, 2}); }
void decimate_h_stride3x3_00(const crouton_desc& out, const crouton_desc& in) { copy_words(out, in, {3, 3}); }

}  // namespace kivra
