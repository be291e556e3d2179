/*
 * Adapts the argument lists of the quantized add and subtract entries to two functors, Sum8 and
 * Sum16, and to the walkers that apply them over blocks. The flat entries call the functor
 * directly on arrays; the crouton ones hand it to map_blocks or map_blocks_by_channel, with an
 * accessor for each operand that says how it is broadcast. An entry therefore only chooses the
 * functor's parameters, the amount of work and the accessors, and all arithmetic stays in the
 * functors.
 */
#include "kernels/elementwise/add_kernels.h"

#include "kernels/elementwise/block_walk.h"
#include "kernels/elementwise/sum.h"

namespace kivra {
namespace {

Sum8 from_multipliers(int32_t a_multiplier, int32_t b_multiplier, int32_t offset, int shift) {
  // Only the low 16 bits of offset are kept for 8-bit sums, whereas the 16-bit entries pass theirs
  // on whole.
  return {SplitMultiplier::of(a_multiplier), SplitMultiplier::of(b_multiplier), static_cast<int16_t>(offset), shift};
}

Sum8 from_parts(uint32_t low_parts, uint32_t high_parts, int32_t offset, int shift) {
  const auto at = [=](int bit) {
    // Byte 0 of each word belongs to a and byte 1 to b; higher bytes are ignored. With low_parts
    // 0x2010 and high_parts 0x0201, a gets high 0x01 and low 0x10, and b gets 0x02 and 0x20. The
    // high part is signed and the low one is not, so the casts must stay different.
    return SplitMultiplier{static_cast<int8_t>(high_parts >> bit), static_cast<uint8_t>(low_parts >> bit)};
  };
  return {at(0), at(8), static_cast<int16_t>(offset), shift};
}

}  // namespace

void elementwise_add_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count, int32_t a_multiplier,
                             int32_t b_multiplier, int shift, int32_t offset) {
  // The entries disagree on whether shift or offset comes first, and both are plain integers, so a
  // swapped pair would compile without complaint.
  from_multipliers(a_multiplier, b_multiplier, offset, shift)(count, out, a, b);
}

void elementwise_add_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int32_t a_multiplier,
                                int32_t b_multiplier, int shift, int32_t offset, size_t height) {
  // Only a height of exactly 1 shortens the work; any other value, 0 included, processes whole
  // blocks.
  const BlockWork work{blocks, height == 1 ? vectors_for_height(1) : kVectorsInBlock};
  map_blocks<uint8_t>(from_multipliers(a_multiplier, b_multiplier, offset, shift), work, out, blocks_of<uint8_t>(a),
                      blocks_of<uint8_t>(b));
}

void elementwise_add111d_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t blocks, size_t depth_blocks,
                                    int32_t offset, int shift, uint32_t low_parts, uint32_t high_parts,
                                    size_t vectors) {
  // Here b supplies one pixel, whose channels are added at every position of a. The walker needs
  // depth_blocks to know which channels a block of the output holds.
  map_blocks_by_channel<uint8_t>(from_parts(low_parts, high_parts, offset, shift), {blocks, vectors}, depth_blocks, out,
                                 blocks_of<uint8_t>(a), first_pixel_of<uint8_t>(b));
}

void elementwise_addflat111d_crouton_u8(BlockTable out, BlockTable a, const uint8_t* b, size_t blocks,
                                        size_t depth_blocks, int32_t offset, int shift, uint32_t low_parts,
                                        uint32_t high_parts, size_t height, size_t width) {
  const auto add = [&](const BlockWork& work) {
    // Unlike the entry above, b is a plain array of values here and not a block table.
    map_blocks_by_channel<uint8_t>(from_parts(low_parts, high_parts, offset, shift), work, depth_blocks, out,
                                   blocks_of<uint8_t>(a), values_of(b));
  };
  if (width > 4) return add({blocks, vectors_for_height(height)});
  // Narrow outputs take one pass over all blocks for each even vector number, and the odd vectors
  // are not requested. If vectors_for_height gives 4, the passes are for vectors 0 and 2.
  for (size_t vector = 0; vector < vectors_for_height(height); vector += 2) add({blocks, 1, vector});
}

void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t count, uint16_t a_multiplier,
                              uint16_t b_multiplier, int shift, int32_t offset) {
  Sum16{a_multiplier, b_multiplier, offset, shift}(count, out, a, b);
}

void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t count, uint16_t a_multiplier,
                              uint16_t b_multiplier, int shift, int32_t offset) {
  Sum16 difference{a_multiplier, b_multiplier, offset, shift};
  // Set by name after construction, so that the masks between shift and this flag keep their
  // defaults.
  difference.subtracts = true;
  difference(count, out, a, b);
}

void elementwise_add_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, uint16_t a_multiplier,
                                 uint16_t b_multiplier, int shift, int32_t offset) {
  elementwise_addsub_crouton_u16(out, a, b, blocks, a_multiplier, b_multiplier, shift, offset, 0, kVectorsInBlock);
}

void elementwise_addsub_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, uint16_t a_multiplier,
                                    uint16_t b_multiplier, int shift, int32_t offset, uint16_t b_mask, size_t vectors) {
  // The fifth value is the mask of a, fixed at 0 here; the caller controls only that of b.
  const Sum16 sum{a_multiplier, b_multiplier, offset, shift, 0, b_mask};
  map_blocks<uint16_t>(sum, {blocks, vectors}, out, blocks_of<uint16_t>(a), blocks_of<uint16_t>(b));
}

void elementwise_add111d_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, size_t depth_blocks,
                                     int32_t offset, int shift, uint16_t a_multiplier, uint16_t b_multiplier,
                                     uint16_t a_mask, uint16_t b_mask) {
  const Sum16 sum{a_multiplier, b_multiplier, offset, shift, a_mask, b_mask};
  map_blocks_by_channel<uint16_t>(sum, {blocks}, depth_blocks, out, blocks_of<uint16_t>(a),
                                  first_pixel_of<uint16_t>(b));
}

void elementwise_add_bhw1_111d_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks,
                                           size_t depth_blocks, int32_t offset, int shift, uint16_t a_multiplier,
                                           uint16_t b_multiplier, uint16_t a_mask, uint16_t b_mask, size_t vectors) {
  const Sum16 sum{a_multiplier, b_multiplier, offset, shift, a_mask, b_mask};
  // One operand varies by position and the other by channel, so the output combines each position
  // of a with each channel of b. The accessor for a takes the same depth_blocks as the walker, and
  // the two must agree.
  map_blocks_by_channel<uint16_t>(sum, {blocks, vectors}, depth_blocks, out,
                                  first_channel_of<uint16_t>(a, depth_blocks), first_pixel_of<uint16_t>(b));
}

void elementwise_add1111_crouton_u16(BlockTable out, BlockTable a, uint16_t b, size_t blocks, uint16_t a_multiplier,
                                     uint16_t b_multiplier, int shift, int32_t offset, uint16_t b_mask) {
  const Sum16 sum{a_multiplier, b_multiplier, offset, shift, 0, b_mask};
  // The function ignores the channel it is asked for, which spreads the single value b over the
  // whole output.
  map_blocks<uint16_t>(sum, {blocks}, out, blocks_of<uint16_t>(a),
                       same_in_every_block<uint16_t>([=](size_t) { return b; }));
}

}  // namespace kivra
