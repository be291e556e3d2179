/*
 * Binds the zeros, multiplier and offset of a quantized product into a Product8 or Product16,
 * which then does the arithmetic on runs of codes. Flat entries call that rule directly, and block
 * entries pass it to a walk over the block tables. The entries differ mainly in how the walk finds
 * the second operand: block by block, from one pixel, from one channel, or from a block filled
 * with one value. Factors that lie in a flat array are first spread into a block of their own.
 */
#include "kernels/elementwise/multiply_kernels.h"

#include "kernels/elementwise/block_walk.h"
#include "kernels/elementwise/product.h"

namespace kivra {
namespace {

// Names for the last field of Product8. The flat 8-bit entry leaves that field out and so takes
// its default.
constexpr bool kRoundsEarly = true;
constexpr bool kRoundsLate = false;

// The casts keep one byte each, so 0x0A80 gives the zeros 10 and 128, and bits above the low 16
// are ignored.
ProductZeros unpack(uint32_t zeros, int32_t product) {
  return {static_cast<uint8_t>(zeros >> 8), static_cast<uint8_t>(zeros), product};
}

// Lets a single code stand where the rules and walks expect a second array. The result is called
// with a block number, which it ignores.
auto constant(uint16_t value) {
  return same_in_every_block<uint16_t>([=](size_t) { return value; });
}

// A block in which all channels of a pixel hold that pixel's factor.
std::array<uint16_t, kBlockLanes<uint16_t>> spread_factors(const uint16_t* factors, size_t row_length) {
  // The nesting of the loops is the lane order of a block: rows, then pairs of columns, then
  // channels, then the two columns of the pair. A row of factors f0 f1 f2 f3 becomes f0 f1 once
  // for every channel, then f2 f3 as often. The block is left uninitialized because the loops fill
  // it.
  std::array<uint16_t, kBlockLanes<uint16_t>> block;
  auto* lane = block.data();
  for (size_t row = 0; row < kCrouton16.rows; ++row) {
    for (size_t column = 0; column < kCrouton16.columns; column += 2) {
      // Reads a full block's rows and columns whatever the size of the image, so the factors must
      // be readable up to the block's edge.
      for (size_t channel = 0; channel < kBlockChannels; ++channel) {
        lane = std::copy_n(factors + row * row_length + column, 2, lane);
      }
    }
  }
  return block;
}

}  // namespace

void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count, int16_t multiplier,
                             uint32_t zeros, int32_t zero_product, int16_t offset, int shift) {
  Product8{unpack(zeros, zero_product), multiplier, offset, shift}(count, out, a, b);
}

void elementwise_mul_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int16_t multiplier,
                                uint32_t zeros, int32_t zero_product, int16_t offset, int shift) {
  const Product8 product{unpack(zeros, zero_product), multiplier, offset, shift, kRoundsLate};
  map_blocks<uint8_t>(product, {blocks}, out, blocks_of<uint8_t>(a), blocks_of<uint8_t>(b));
}

void elementwise_mul_crouton_u8_rsh0(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int16_t multiplier,
                                     uint32_t zeros, int32_t zero_product, int16_t offset, int shift) {
  const Product8 product{unpack(zeros, zero_product), multiplier, offset, shift, kRoundsEarly};
  map_blocks<uint8_t>(product, {blocks}, out, blocks_of<uint8_t>(a), blocks_of<uint8_t>(b));
}

void elementwise_mul111d_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t positions, int16_t multiplier,
                                    uint32_t zeros, int32_t zero_product, int16_t offset, int shift,
                                    size_t depth_blocks, size_t vectors) {
  const Product8 product{unpack(zeros, zero_product), multiplier, offset, shift, kRoundsLate};
  // The walk covers positions * depth_blocks table entries: 6 positions of 3 depth blocks make 18.
  // The depth block count is passed again so that the channel factors start over at each position.
  map_blocks_by_channel<uint8_t>(product, {positions * depth_blocks, vectors}, depth_blocks, out, blocks_of<uint8_t>(a),
                                 first_pixel_of<uint8_t>(b));
}

void elementwise_mul111d_crouton_u8_rsh0(BlockTable out, BlockTable a, BlockTable b, size_t positions,
                                         int16_t multiplier, uint32_t zeros, int32_t zero_product, int16_t offset,
                                         int shift, size_t depth_blocks, size_t vectors) {
  const Product8 product{unpack(zeros, zero_product), multiplier, offset, shift, kRoundsEarly};
  map_blocks_by_channel<uint8_t>(product, {positions * depth_blocks, vectors}, depth_blocks, out, blocks_of<uint8_t>(a),
                                 first_pixel_of<uint8_t>(b));
}

void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t count, int32_t multiplier,
                              uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset) {
  Product16{{a_zero, b_zero, zero_product}, multiplier, offset}(count, out, a, b);
}

void elementwise_mul1111_flat_u16(uint16_t* out, const uint16_t* a, uint16_t b, size_t count, int32_t multiplier,
                                  uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset) {
  const Product16 product{{a_zero, b_zero, zero_product}, multiplier, offset};
  const auto factors = constant(b);
  // The block of repeated factors is only kBlockLanes long, so the array is cut into runs of at
  // most that length, all of which reuse it. A count of two and a half blocks takes two full runs
  // and one of half a block, and a count of 0 takes none.
  for (size_t done = 0; done < count; done += kBlockLanes<uint16_t>) {
    product(std::min(count - done, kBlockLanes<uint16_t>), out + done, a + done, factors(0));
  }
}

void elementwise_mul_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int32_t multiplier,
                                 uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset, size_t vectors,
                                 size_t first_row_pair) {
  const Product16 product{{a_zero, b_zero, zero_product}, multiplier, offset};
  // The walk's start is given in vectors, four for each pair of rows, so a `first_row_pair` of 2
  // starts at vector 8.
  map_blocks<uint16_t>(product, {blocks, vectors, 4 * first_row_pair}, out, blocks_of<uint16_t>(a),
                       blocks_of<uint16_t>(b));
}

void elementwise_mul111d_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t positions, int32_t multiplier,
                                     uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset,
                                     size_t depth_blocks, size_t vectors) {
  const Product16 product{{a_zero, b_zero, zero_product}, multiplier, offset};
  map_blocks_by_channel<uint16_t>(product, {positions * depth_blocks, vectors}, depth_blocks, out,
                                  blocks_of<uint16_t>(a), first_pixel_of<uint16_t>(b));
}

void elementwise_mul1111_crouton_u16(BlockTable out, BlockTable a, uint16_t b, size_t blocks, int32_t multiplier,
                                     uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset) {
  const Product16 product{{a_zero, b_zero, zero_product}, multiplier, offset};
  // `b` is still a code here: its zero is taken off by the rule, as for an array.
  map_blocks<uint16_t>(product, {blocks}, out, blocks_of<uint16_t>(a), constant(b));
}

void elementwise_mulbcd1_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int32_t multiplier,
                                     uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset,
                                     size_t depth_blocks, size_t height) {
  const Product16 product{{a_zero, b_zero, zero_product}, multiplier, offset};
  // The height limits how many vectors of each block are computed. `depth_blocks` is needed
  // because `b` has a single channel, so the depth blocks of one position share its factors.
  map_blocks<uint16_t>(product, {blocks, vectors_for_height(height)}, out, blocks_of<uint16_t>(a),
                       first_channel_of<uint16_t>(b, depth_blocks));
}

void mul_op_bcast_d_impl_asm(BlockTable out, BlockTable a, const uint16_t* factors, const Product16& rule,
                             const PixelFactorWalk& walk) {
  // Index of the factor for the top left pixel of the current position. It is signed like the
  // steps that are added to it.
  ptrdiff_t factor = walk.first_factor;
  for (size_t position = 0; position < walk.positions; ++position) {
    const size_t first = walk.first_block + position * walk.depth_blocks;
    // Spread once for each position and shared by all its depth blocks. The walk below gets a
    // pointer into this array, so it must live until map_blocks returns.
    const auto spread = spread_factors(factors + factor, walk.row_length);
    map_blocks<uint16_t>(rule, {walk.depth_blocks}, out + first, blocks_of<uint16_t>(a + first),
                         [&](size_t) { return spread.data(); });
    // Counting from `first_column_block` lets a walk start in the middle of a row: with 4 column
    // blocks and a start at 2, position 1 ends the first row and position 5 the next.
    const bool ends_row = (walk.first_column_block + position + 1) % walk.column_blocks == 0;
    // The row end step comes on top of the column step. If blocks had 8 rows and 8 columns, a row
    // length of 32 would need steps of 8 and 224, as 4 * 8 + 224 is the 8 * 32 factors of one row
    // of blocks.
    factor += walk.column_block_step + (ends_row ? walk.row_end_step : 0);
  }
}

}  // namespace kivra
