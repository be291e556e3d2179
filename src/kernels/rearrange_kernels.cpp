/*
 * Moves pixels between depth, batch and space, and exchanges axes, for images stored as tables of
 * blocks or, for some outputs, as flat arrays. Nearly every public kernel is a thin wrapper that
 * fixes the block format, block size and channel order and hands over to one of four shared
 * routines. These split the work by block position (i, j): one side is walked in steps of the
 * block size, the other densely, and copy_box moves the box between them. One kernel instead
 * copies whole channel slots itself. Extents are clamped to what both sides hold, and unsupported
 * block sizes return with the output untouched.
 */
#include "kernels/rearrange_kernels.h"

#include <algorithm>
#include <cstddef>

#include <cstring>

#include "kernels/box_copy.h"

namespace kivra {
namespace {

using Coord = ptrdiff_t;

// How many of first, first + step, ... lie below `size`.
Coord phase_count(Coord size, Coord first, Coord step) { return first >= size ? 0 : (size - first + step - 1) / step; }

// Where a block position's plane lies in the input's depth.
enum class Order { kDcr, kCrd };

// The source of block position (i, j) in depth to space: a slab of channels, or every bh bw-th one.
AddressMap depth_plane(const AddressMap& in, Order order, Coord i, Coord j, Coord bh, Coord bw, Coord depth) {
  // Block positions are numbered row by row. With 2x2 blocks and depth 3, position (1, 0) is
  // number 2: kDcr reads input channels 6, 7, 8, while kCrd reads 2, 6, 10.
  const Coord position = i * bw + j;
  if (order == Order::kDcr) return in.from({0, 0, 0, position * depth});
  return in.from({0, 0, 0, position}).stepped({1, 1, 1, bh * bw});
}

// What a depth to space moves: output rows [first_row, end_row) of an output of `columns` x `depth`, from an input of
// `in_rows` x `in_columns` x `in_depth`.
struct DepthMove {
  // Rows are output rows counted from the top of the whole output, also when only a part of it is
  // written.
  Coord first_row, end_row, columns, depth;
  Coord in_rows, in_columns, in_depth;
};

// out(bh y + i, bw x + j, c) = in(y, x, plane(i, j) + c) for the output rows of `move`.
void depth_to_space(const AddressMap& out, const AddressMap& in, Order order, Coord bh, Coord bw, DepthMove move) {
  // Output rows and columns that the input cannot fill are left unwritten, not zeroed.
  const Coord end_row = std::min(move.end_row, move.in_rows * bh);
  const Coord columns = std::min(move.columns, move.in_columns * bw);
  // The division drops input channels that do not make up a full set of bh * bw: 10 channels with
  // 2x2 blocks give at most 2. For kDcr this clamped depth is also the distance between the
  // planes, so it has to be settled before depth_plane is called.
  const Coord depth = std::min(move.depth, move.in_depth / (bh * bw));
  if (depth <= 0) return;
  for (Coord i = 0; i < bh; ++i) {
    // The first output row of this phase at or after first_row.
    const Coord first = move.first_row + (i - move.first_row % bh + bh) % bh;
    // For first_row 6, end_row 10, bh 2 and i = 1, first is 7 and rows is 2: output rows 7 and 9,
    // filled from input rows 3 and 4. A phase that starts at or past end_row counts 0 and is
    // skipped.
    const Coord rows = phase_count(end_row, first, bh);
    if (rows <= 0) continue;
    for (Coord j = 0; j < bw; ++j) {
      // The phases can differ in size when the width is no multiple of bw: 5 columns with bw 2
      // give 3 for j = 0 and 2 for j = 1.
      const Coord count = phase_count(columns, j, bw);
      if (count <= 0) continue;
      // The output is stepped by the block size while the input advances one pixel at a time. As
      // first is congruent to i modulo bh, first / bh is exactly the input row y of the formula
      // above.
      copy_box(out.from({0, first, j, 0}).stepped({1, bh, bw, 1}),
               depth_plane(in, order, i, j, bh, bw, depth).from({0, first / bh, 0, 0}), {1, rows, count, depth});
    }
  }
}

void depth_to_space_blocks(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, Order order,
                           Coord bh, Coord bw) {
  depth_to_space(out.map(format), in.map(format), order, bh, bw,
                 {0, out.height, out.width, out.depth, in.height, in.width, in.depth});
}

// Rows are given as input rows, [row_start, row_end), and become output rows by multiplying by bs.
// `bytes` is the size of one element, and `out` points at the first row of the whole output, not
// of the range.
void depth_to_space_flat(void* out, size_t bytes, const crouton_desc& in, const BlockFormat& format, Order order,
                         Coord bs, Coord out_h, Coord out_w, Coord out_d, Coord row_start, Coord row_end) {
  if (row_end <= row_start) return;
  const AddressMap flat = AddressMap::dense(out, bytes, {1, out_h, out_w, out_d});
  // The limit by out_h matters for the last range: with bs 2, row_end 4 and out_h 7, writing stops
  // after row 6.
  depth_to_space(flat, in.map(format), order, bs, bs,
                 {row_start * bs, std::min(out_h, row_end * bs), out_w, out_d, in.height, in.width, in.depth});
}

// A sub-image of a batch to space or a space to batch: `stride` table entries from one to the next.
crouton_desc subimage(const crouton_desc& side, uint32_t stride, Coord s) {
  // Only the place in the block table changes. The sizes stay as they are, so `side` must describe
  // a single sub-image, and all sub-images share its extents. With stride 12, sub-image 5 starts
  // 60 entries on.
  crouton_desc moved = side;
  moved.block_table += s * Coord{stride};
  return moved;
}

// out(bh y + i, bw x + j, c) = sub-image (i bw + j) at (y + rows_off, x + columns_off, c), for output rows and columns
// below `rows` and `columns`.
void batch_to_space(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, uint32_t stride,
                    Coord bh, Coord bw, Coord rows, Coord columns, Coord rows_off = 0, Coord columns_off = 0) {
  if (bh < 1 || bw < 1) return;
  // The limits passed in can only narrow the copy; the output's extents and bh or bw times the
  // input's apply in any case.
  rows = std::min<Coord>({rows, out.height, in.height * bh});
  columns = std::min<Coord>({columns, out.width, in.width * bw});
  const Coord depth = std::min(out.depth, in.depth);
  const AddressMap target = out.map(format);
  for (Coord i = 0; i < bh; ++i) {
    for (Coord j = 0; j < bw; ++j) {
      // Positions at or past the limits have an empty box: with one output row and bh 2, the
      // sub-images of i = 1 are never read.
      const Index4 sizes{1, phase_count(rows, i, bh), phase_count(columns, j, bw), depth};
      if (sizes.empty()) continue;
      copy_box(target.from({0, i, j, 0}).stepped({1, bh, bw, 1}),
               subimage(in, stride, i * bw + j).map(format).from({0, rows_off, columns_off, 0}), sizes);
    }
  }
}

// Sub-image (i bw + j) at (y, x, c) = in(bh y + i + rows_off, bw x + j + columns_off, c), over each sub-image's extent
// and the input's.
void space_to_batch(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, uint32_t stride,
                    Coord bh, Coord bw, Coord rows_off, Coord columns_off) {
  if (bh < 1 || bw < 1) return;
  const Coord depth = std::min(out.depth, in.depth);
  // The offset is applied once, in input pixels, before the split into positions, so it shifts all
  // sub-images by the same crop of the input.
  const AddressMap source = in.map(format).from({0, rows_off, columns_off, 0});
  for (Coord i = 0; i < bh; ++i) {
    for (Coord j = 0; j < bw; ++j) {
      // An input height of 10 with bh 4 gives 3 rows for i = 0 and 1, but 2 for i = 2 and 3. If
      // the sub-images are 3 rows high, the last row of the latter two is not written.
      const Index4 sizes{1, std::min<Coord>(out.height, phase_count(in.height, i, bh)),
                         std::min<Coord>(out.width, phase_count(in.width, j, bw)), depth};
      if (sizes.empty()) continue;
      // The start (i, j) is set before the stepping, so it counts single input pixels, and only
      // the moves after it go by bh and bw.
      copy_box(subimage(out, stride, i * bw + j).map(format), source.from({0, i, j, 0}).stepped({1, bh, bw, 1}), sizes);
    }
  }
}

// The two fields of an in-block offset word whose column field has `column_bits`.
struct Offset {
  Coord rows, columns;
};

// The column sits in the low bits and the row takes all the bits above it, unmasked. The word 21
// means row 2, column 5 with 3 column bits, but row 5, column 1 with 2, so column_bits has to
// match the kernel's format.
Offset split_offset(uint32_t word, int column_bits) {
  return {Coord(word >> column_bits), Coord(word & ((1u << column_bits) - 1))};
}

void space_to_batch_at(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, uint32_t stride,
                       Coord bh, Coord bw, uint32_t in_off, int column_bits) {
  const Offset offset = split_offset(in_off, column_bits);
  space_to_batch(out, in, format, stride, bh, bw, offset.rows, offset.columns);
}

// out = in with two axes exchanged, over the input's extent and the output's.
void transpose_blocks(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, bool width_depth) {
  // Entry k of the order names the input axis that output axis k takes. An input of 4 x 6 x 32
  // becomes 4 x 32 x 6 with width_depth, and 6 x 4 x 32 without it.
  const IndexN order = width_depth ? IndexN(0, 1, 3, 2) : IndexN(0, 2, 1, 3);
  const Index4 in_sizes = in.sizes();
  // The input's sizes are exchanged first and only then compared with the output's, since both
  // must be in the output's axis order.
  const Index4 sizes{1, std::min<Coord>(in_sizes[order[1]], out.height), std::min<Coord>(in_sizes[order[2]], out.width),
                     std::min<Coord>(in_sizes[order[3]], out.depth)};
  if (sizes.empty()) return;
  copy_box(out.map(format), in.map(format).transposed(order), sizes);
}

}  // namespace

// Output channel c at (2y + i, 2x + j) comes from input channel 4c + 2i + j.
void depth2space2x2_crd_b(const crouton_desc& out, const crouton_desc& in) {
  depth_to_space_blocks(out, in, kCrouton8, Order::kCrd, 2, 2);
}

void depth2space2x2_crd_h(const crouton_desc& out, const crouton_desc& in) {
  depth_to_space_blocks(out, in, kCrouton16, Order::kCrd, 2, 2);
}

void depth2space2x2_dcr_h(const crouton_desc& out, const crouton_desc& in) {
  depth_to_space_blocks(out, in, kCrouton16, Order::kDcr, 2, 2);
}

// Here the channels move in whole slots, block by block, without an address map. That works only
// if each plane starts on a depth block, hence the demand that out.depth be a multiple of the
// slot; otherwise nothing is written.
void depth2space_dcr_slots_b(const crouton_desc& out, const crouton_desc& in, uint32_t bh, uint32_t bw) {
  constexpr size_t kRows = kCrouton8.rows, kColumns = kCrouton8.columns, kSlot = kCrouton8.channels;
  constexpr size_t kRowBytes = kCrouton8.row_bytes();
  if (bh < 1 || bw < 1 || out.depth % kSlot != 0) return;
  const size_t depth_blocks = out.depth / kSlot;
  // Each of the bh * bw planes takes depth_blocks blocks of the input's depth, and block k of
  // plane p is number p * depth_blocks + k. With 2 blocks a plane, block 1 of plane 2 is input
  // block 5. This check keeps these numbers within the input's table.
  if (size_t{bh} * bw * depth_blocks > in.depth_blocks) return;
  const size_t height = std::min<size_t>(out.height, size_t{bh} * in.height);
  const size_t width = std::min<size_t>(out.width, size_t{bw} * in.width);
  for (size_t k = 0; k < depth_blocks; ++k) {
    for (size_t y = 0; y < height; ++y) {
      const size_t row = y / bh, i = y % bh;
      // Both offsets are relative to the block that holds the row, so they are only valid together
      // with the block looked up by y / kRows or row / kRows.
      const size_t target_row = (y % kRows) * kRowBytes, source_row = (row % kRows) * kRowBytes;
      if (bw == 2) {
        // A block of output columns is four input columns of one input block, from two planes in turn.
        for (size_t x = 0; x < width; x += kColumns) {
          uint8_t* const target = out.block<uint8_t>(y / kRows, x / kColumns, k) + target_row;
          // x is a multiple of kColumns, so column falls on the start or the middle of an input
          // block, and the half block read from there never crosses into the next one. With 8
          // columns a block, x = 8 reads from column 4, and x = 16 from column 0 of the next
          // block.
          const size_t column = x / 2;
          const size_t place = source_row + (column % kColumns) * kSlot;
          const uint8_t* const even =
              in.block<const uint8_t>(row / kRows, column / kColumns, (2 * i) * depth_blocks + k) + place;
          const uint8_t* const odd =
              in.block<const uint8_t>(row / kRows, column / kColumns, (2 * i + 1) * depth_blocks + k) + place;
          const size_t count = std::min(kColumns, width - x);
          if (count == kColumns) {
            for (size_t q = 0; q < kColumns / 2; ++q) {
              std::memcpy(target + 2 * q * kSlot, even + q * kSlot, kSlot);
              std::memcpy(target + (2 * q + 1) * kSlot, odd + q * kSlot, kSlot);
            }
          } else {
            // The last block may be partly filled, so slots are copied one at a time, and those
            // past the width keep their bytes. Output column 5 of the block takes slot 2 of the
            // odd plane.
            for (size_t c = 0; c < count; ++c)
              std::memcpy(target + c * kSlot, (c % 2 ? odd : even) + c / 2 * kSlot, kSlot);
          }
        }
        continue;
      }
      // These counters stand for x / bw and x % bw, so x == column * bw + j holds at the top of
      // the loop. For bw 3, x = 5 is column 1, j = 2. They must restart with each output row.
      size_t column = 0, j = 0;
      for (size_t x = 0; x < width; ++x) {
        const size_t plane = i * bw + j;
        const uint8_t* source = in.block<const uint8_t>(row / kRows, column / kColumns, plane * depth_blocks + k);
        uint8_t* target = out.block<uint8_t>(y / kRows, x / kColumns, k);
        std::memcpy(target + target_row + (x % kColumns) * kSlot, source + source_row + (column % kColumns) * kSlot,
                    kSlot);
        if (++j == bw) j = 0, ++column;
      }
    }
  }
}

void d2s_crd_shortd_flatout_u8(uint8_t* out, const crouton_desc& in, uint32_t, uint32_t out_h, uint32_t out_w,
                               uint32_t out_d, uint32_t bs) {
  if (bs != 2) return;
  depth_to_space_flat(out, 1, in, kCrouton8, Order::kCrd, 2, out_h, out_w, out_d, 0, in.height);
}

void d2s_crd_shortd_flatout_u16(uint16_t* out, const crouton_desc& in, uint32_t, uint32_t out_h, uint32_t out_w,
                                uint32_t out_d, uint32_t bs) {
  if (bs != 2) return;
  depth_to_space_flat(out, 2, in, kCrouton16, Order::kCrd, 2, out_h, out_w, out_d, 0, in.height);
}

void d2s_shortd_flatout_u8(uint8_t* out, const crouton_desc& in, uint32_t, uint32_t out_h, uint32_t out_w,
                           uint32_t out_d, uint32_t bs, uint32_t row_start, uint32_t row_end) {
  // Other combinations return without writing or reporting anything, so a caller has to know
  // beforehand what is served; bs 4 with out_d 5, for example, is not.
  const bool served = bs == 2 || bs == 3 || (bs == 4 && out_d <= 4) || (bs == 8 && out_d == 1 && out_w >= 64);
  if (!served) return;
  // row_end may lie past the input's height; a range left empty by the clamp is dropped in
  // depth_to_space_flat.
  depth_to_space_flat(out, 1, in, kCrouton8, Order::kDcr, bs, out_h, out_w, out_d, row_start,
                      std::min(row_end, in.height));
}

void d2s_shortd_flatout_u16(uint16_t* out, const crouton_desc& in, uint32_t, uint32_t out_h, uint32_t out_w,
                            uint32_t out_d, uint32_t bs) {
  // Unlike the 8-bit kernel, this one does not serve bs 3, and it takes no row range but goes over
  // the whole input.
  const bool served = bs == 2 || (bs == 4 && out_d <= 4) || (bs == 8 && out_d == 1 && out_w >= 64);
  if (!served) return;
  depth_to_space_flat(out, 2, in, kCrouton16, Order::kDcr, bs, out_h, out_w, out_d, 0, in.height);
}

void d2s_shortd_crouton_u8(const crouton_desc& out, const crouton_desc& in, uint32_t, uint32_t bs) {
  // For bs 4 the input's channels must fit in one depth block; bs 2 and 3 have no such limit.
  const bool served = bs == 2 || bs == 3 || (bs == 4 && in.depth <= kCrouton8.channels);
  if (!served) return;
  depth_to_space_blocks(out, in, kCrouton8, Order::kDcr, bs, bs);
}

void d2s2x2flat_shortd_u8_asm(uint8_t* out, const crouton_desc& in, uint32_t, uint32_t, uint32_t out_w, uint32_t out_d,
                              uint32_t row_start, uint32_t row_end, const void*) {
  // With row_start 2, row_end 5 and an input of 4 rows, end is 4 and output rows 4 to 7 are
  // written. No output height is passed in, so twice `end` stands in for it below.
  const uint32_t end = std::min(row_end, in.height);
  if (end <= row_start) return;
  // Rows are addressed from the batch's first row, so that each range lands where the whole batch would put it.
  depth_to_space_flat(out, 1, in, kCrouton8, Order::kDcr, 2, Coord{end} * 2, out_w, out_d, row_start, end);
}

void batch2space2x2_b(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  batch_to_space(out, in, kCrouton8, subimage_stride, 2, 2, out.height, out.width);
}

void batch2space2x2_h(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  batch_to_space(out, in, kCrouton16, subimage_stride, 2, 2, out.height, out.width);
}

void batch2spaceNx3_b(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t bs_h) {
  // These limits repeat bounds that batch_to_space applies itself, so the output's extents are
  // what can still cut the result.
  batch_to_space(out, in, kCrouton8, subimage_stride, bs_h, 3, Coord{bs_h} * in.height, Coord{3} * in.width);
}

void batch2space_b(const crouton_desc& out, const crouton_desc& in, uint32_t, uint32_t subimage_stride, uint32_t bs_h,
                   uint32_t bs_w, uint32_t in_off) {
  // The offset counts pixels of a sub-image, not of the output. The word 9 means row 1, column 1,
  // so with 2x2 blocks output pixel (0, 0) comes from (1, 1) of sub-image 0, and two output rows
  // and columns are skipped.
  const Offset offset = split_offset(in_off, 3);
  batch_to_space(out, in, kCrouton8, subimage_stride, bs_h, bs_w, Coord{bs_h} * in.height, Coord{bs_w} * in.width,
                 offset.rows, offset.columns);
}

// Here the offset counts pixels of the full input: with the word 9, sub-image 0 starts at input
// pixel (1, 1) and sub-image 3 at (2, 2).
void space2x2tobatch_b(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t in_off) {
  space_to_batch_at(out, in, kCrouton8, subimage_stride, 2, 2, in_off, 3);
}

// The column field has 2 bits here, not 3, so the word 9 means row 2, column 1.
void space2x2tobatch_h(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t in_off) {
  space_to_batch_at(out, in, kCrouton16, subimage_stride, 2, 2, in_off, 2);
}

void space2x2tobatch_b_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  space_to_batch(out, in, kCrouton8, subimage_stride, 2, 2, 0, 0);
}

void space2x2tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  space_to_batch(out, in, kCrouton16, subimage_stride, 2, 2, 0, 0);
}

void space4x4tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  space_to_batch(out, in, kCrouton16, subimage_stride, 4, 4, 0, 0);
}

void space8x8tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  space_to_batch(out, in, kCrouton16, subimage_stride, 8, 8, 0, 0);
}

void space16x16tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  space_to_batch(out, in, kCrouton16, subimage_stride, 16, 16, 0, 0);
}

// The output's table must reach over 576 sub-images, subimage_stride entries apart. For an input
// with fewer than 24 rows or columns, the sub-images of the positions beyond it are left
// untouched.
void space24x24tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride) {
  space_to_batch(out, in, kCrouton16, subimage_stride, 24, 24, 0, 0);
}

void spaceTobatch_b(const crouton_desc& out, const crouton_desc& in, uint32_t, uint32_t subimage_stride,
                    uint32_t in_off, uint32_t bs_h, uint32_t bs_w) {
  space_to_batch_at(out, in, kCrouton8, subimage_stride, bs_h, bs_w, in_off, 3);
}

void spacetobatch_h(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t in_off,
                    uint32_t bs_h, uint32_t bs_w) {
  space_to_batch_at(out, in, kCrouton16, subimage_stride, bs_h, bs_w, in_off, 2);
}

// Rows stay in place: out(y, x, c) = in(y, c, x), as far as both sides reach.
void transpose_b_wxd(const crouton_desc& out, const crouton_desc& in, uint32_t) {
  transpose_blocks(out, in, kCrouton8, true);
}

void transpose_h_wxd(const crouton_desc& out, const crouton_desc& in, uint32_t) {
  transpose_blocks(out, in, kCrouton16, true);
}

// Channels stay in place: out(y, x, c) = in(x, y, c).
void transpose_b_hxw(const crouton_desc& out, const crouton_desc& in, uint32_t) {
  transpose_blocks(out, in, kCrouton8, false);
}

void transpose_h_hxw(const crouton_desc& out, const crouton_desc& in, uint32_t) {
  transpose_blocks(out, in, kCrouton16, false);
}

}  // namespace kivra
