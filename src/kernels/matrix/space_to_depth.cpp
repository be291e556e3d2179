/*
 * Rearranges images so that pixels at different places within a block land in different channels
 * of one output pixel. The strided kernels are one routine, fold_image, run with a table of fold
 * shapes and a block format; it copies one phase of one depth block at a time by stepping through
 * the input with a stride. The flat 4 x 4 case has its own routine, which treats whole rows of a
 * block as runs of channels. Both describe source and destination as address maps and leave the
 * moving of data to the box copies.
 */
#include "kernels/matrix/space_to_depth.h"

#include <algorithm>

#include "kernels/box_copy.h"
#include "platform/align.h"

namespace kivra {
namespace {

// The strides default to the phase counts, so that every input pixel is taken. Larger strides skip
// pixels: kThreeOfFour leaves out each fourth row and column.
struct Fold {
  ptrdiff_t rows, columns;  // The phases along each axis.
  ptrdiff_t row_stride = rows, column_stride = columns;
  bool mirrored = false;
};

constexpr Fold kSquare{2, 2};
constexpr Fold kMirroredSquare{2, 2, 2, 2, true};
constexpr Fold kColumns{1, 2};
constexpr Fold kRows{2, 1};
constexpr Fold kThreeOfFour{3, 3, 4, 4};

// How many of first, first + stride, ... lie below `size`, and find room.
ptrdiff_t positions(ptrdiff_t size, ptrdiff_t first, ptrdiff_t stride, ptrdiff_t room) {
  // Phases of one image can differ in size: of 5 columns at stride 2, phase 0 takes columns 0, 2
  // and 4, and phase 1 only 1 and 3. An input that ends before the phase's first position gives 0.
  return std::min(room, size > first ? ceil_div(size - first, stride) : 0);
}

// An output without sizes takes as many positions as the input gives.
ptrdiff_t room_of(uint32_t output_size) { return output_size != 0 ? output_size : PTRDIFF_MAX; }

void fold_image(const BlockFormat& format, const Fold& fold, const crouton_desc& out, const crouton_desc& in,
                uint32_t in_offset, bool column_parity) {
  // The offset counts pixels within a block, row by row: with 8 columns, 19 is row 2, column 3.
  const AddressMap source = in.map(format).from({0, in_offset / format.columns, in_offset % format.columns, 0});
  const ptrdiff_t phases = fold.rows * fold.columns;

  const size_t block_depth = format.channels;
  for (size_t first_channel = 0; first_channel < in.depth; first_channel += block_depth) {
    // The last depth block may be partly filled, and only its real channels are copied.
    const size_t channels = std::min(block_depth, in.depth - first_channel);
    for (ptrdiff_t phase = 0; phase < phases; ++phase) {
      const ptrdiff_t row = phase / fold.columns;
      const ptrdiff_t column = fold.mirrored ? fold.columns - 1 - phase % fold.columns : phase % fold.columns;
      // Tests the input's column, after any mirroring, so the lag stays with the odd column
      // wherever its phase is stored.
      const ptrdiff_t lag = column_parity && column == 1;
      const ptrdiff_t height = positions(in.height, row, fold.row_stride, room_of(out.height));
      // The column of zeros takes up one place of the output's width, so a lagging phase has room
      // for one column fewer.
      const ptrdiff_t width = positions(in.width, column, fold.column_stride, room_of(out.width) - lag);

      // Each phase starts on a depth block of its own, even when its channels do not fill one.
      // With blocks of 32 and 4 phases, phase 1 of the input block at channel 32 starts at 32 * 4
      // + 32 = 160.
      const AddressMap image = out.map(format).from({0, 0, 0, first_channel * phases + phase * block_depth});
      fill_box(image, {1, height, lag, channels}, 0);
      copy_box(image.from({0, 0, lag, 0}),
               source.from({0, row, column, first_channel}).stepped({1, fold.row_stride, fold.column_stride, 1}),
               {1, height, width, channels});
    }
  }
}

void fold_short_depth(const BlockFormat& format, const void* in, const crouton_desc& out, size_t block_size,
                      size_t first_row, size_t end_row) {
  constexpr size_t kBlockSize = 4;
  constexpr size_t kMostChannels = 4, kMostUnslicedChannels = 2;
  // The input is a bare pointer without sizes, so its depth is worked out from the output: 48
  // output channels mean 3 input channels.
  const size_t depth = out.depth / (kBlockSize * kBlockSize);
  if (depth <= kMostUnslicedChannels) {  // These are always folded whole.
    first_row = 0;
    end_row = out.height;
  }
  // Clamping lets a caller pass an end past the last row; a range that is then empty writes
  // nothing.
  end_row = std::min<size_t>(end_row, out.height);
  if (block_size != kBlockSize || depth > kMostChannels || first_row >= end_row) return;

  // One row of a block is a run of the input, and a run of the output's channels.
  const size_t run = kBlockSize * depth;
  // Views the flat input as pixels of `run` channels, each being 4 neighbouring real pixels. At
  // depth 3 a run is 12 channels, and out.width runs make up one input row.
  const AddressMap runs = AddressMap::dense(in, format.element_bytes, {1, kBlockSize * out.height, out.width, run});
  for (size_t i = 0; i < kBlockSize; ++i) {
    // Row i of every block fills channels i * run onwards, and the row stride of 4 moves to the
    // same row of the next block. Within a run, pixel j starts at j * depth, which gives channel
    // (4i + j) * depth + c.
    copy_box(out.map(format).from({0, first_row, 0, i * run}),
             runs.from({0, kBlockSize * first_row + i, 0, 0}).stepped({1, kBlockSize, 1, 1}),
             {1, end_row - first_row, out.width, run});
  }
}

}  // namespace

// Each kernel is a thin wrapper with the FoldKernel signature, so kernels listed with the same
// format and fold, such as the plain and _align ones, behave alike.
#define KIVRA_FOLD_KERNEL(name, format, fold)                                                          \
  void name(const crouton_desc& out, const crouton_desc& in, uint32_t in_offset, bool column_parity) { \
    fold_image(format, fold, out, in, in_offset, column_parity);                                       \
  }

KIVRA_FOLD_KERNEL(space2x2todepth_b_stride2, kCrouton8, kSquare)
KIVRA_FOLD_KERNEL(space2x2todepth_h_stride2, kCrouton16, kSquare)
KIVRA_FOLD_KERNEL(space2x2todepth_h_stride2_align, kCrouton16, kSquare)
KIVRA_FOLD_KERNEL(space2x2todepth_b_stride2_wtile, kCrouton8, kMirroredSquare)
KIVRA_FOLD_KERNEL(space2x2todepth_h_stride2_wtile, kCrouton16, kMirroredSquare)
KIVRA_FOLD_KERNEL(space1x2wtTodepth_b_stride2, kCrouton8, kColumns)
KIVRA_FOLD_KERNEL(space1x2todepth_h_stride2, kCrouton16, kColumns)
KIVRA_FOLD_KERNEL(space2x1wtTodepth_b_stride2, kCrouton8, kRows)
KIVRA_FOLD_KERNEL(space2x1todepth_h_stride2, kCrouton16, kRows)
KIVRA_FOLD_KERNEL(space3x3todepth_b_stride4, kCrouton8, kThreeOfFour)
KIVRA_FOLD_KERNEL(space3x3todepth_h_stride4, kCrouton16, kThreeOfFour)

void s2d_shortd_crtout_u8(const uint8_t* in, const crouton_desc& out, size_t block_size, size_t first_row,
                          size_t end_row) {
  fold_short_depth(kCrouton8, in, out, block_size, first_row, end_row);
}

void s2d_shortd_crtout_u16(const uint16_t* in, const crouton_desc& out, size_t block_size) {
  // This kernel takes no row range and folds the whole height at any supported depth.
  fold_short_depth(kCrouton16, in, out, block_size, 0, out.height);
}

}  // namespace kivra
