/*
 * Changes the scale or the width of codes by handing contiguous runs of them to rules such as
 * RescaleToBytes and RequantizeWords. Flat arrays go to a rule in one call, and block tables
 * through map_blocks. The entries with descriptors go through convert_box, which gathers a tile
 * into a local array, applies the rule there and scatters the results, so that a rule needs to
 * know nothing of either layout. Nothing is kept between calls.
 */
#include "kernels/elementwise/conversion_kernels.h"

#include "kernels/box_copy.h"
#include "kernels/elementwise/block_walk.h"
#include "kernels/elementwise/rescale.h"
#include "kernels/float_convert.h"
#include "platform/align.h"

namespace kivra {
namespace {

constexpr Index4 kTile{1, kCrouton8.rows, kCrouton8.columns, kBlockChannels};

// Applies a rule between any two layouts, a tile at a time.
template <typename Out, typename In, typename Rule>
void convert_box(const AddressMap& out, const AddressMap& in, const Index4& sizes, const Rule& rule) {
  std::array<In, kTile.volume()> operands;
  std::array<Out, kTile.volume()> results;
  const Index4 tiles{1, ceil_div(sizes.height, kTile.height), ceil_div(sizes.width, kTile.width),
                     ceil_div(sizes.depth, kTile.depth)};
  for_each_index(tiles, [&](ptrdiff_t, ptrdiff_t row, ptrdiff_t column, ptrdiff_t depth_block) {
    const Index4 corner{0, row * kTile.height, column * kTile.width, depth_block * kTile.depth};
    Index4 part = sizes - corner;
    // A tile at an edge is trimmed to what the sizes leave, so that padding is neither read nor
    // written: a height of 10 with 8 rows to a tile makes two tiles, the second of 2 rows. A size
    // of 0 makes no tile.
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) part[axis] = std::min(part[axis], kTile[axis]);
    // The dense maps are laid out for the trimmed part, not for a full tile. The rule thus sees
    // part.volume() operands without holes, and both copies must be given the same part.
    copy_box(AddressMap::dense(operands.data(), sizeof(In), part), in.from(corner), part);
    rule(part.volume(), results.data(), operands.data());
    copy_box(out.from(corner), AddressMap::dense(results.data(), sizeof(Out), part), part);
  });
}

RescaleToBytes linear_clip(int16_t multiplier, int shift, int16_t offset, uint32_t bounds) {
  // Bounds of 0x000A00F0 give a lowest code of 10 and a highest of 240, and the casts drop the
  // other bits.
  return RescaleToBytes::of_words(multiplier, offset, shift, static_cast<uint8_t>(bounds >> 16),
                                  static_cast<uint8_t>(bounds));
}

void widen(const crouton_desc& out, const crouton_desc& in, int extra_bits) {
  convert_box<uint16_t, uint8_t>(out.map(kCrouton16), in.map(kCrouton8), in.sizes(), ChangeWidth{extra_bits});
}

void narrow(const crouton_desc& out, const crouton_desc& in, const BlockFormat& in_format, int extra_bits) {
  convert_box<uint8_t, uint16_t>(out.map(kCrouton8), in.map(in_format), in.sizes(), ChangeWidth{extra_bits});
}

}  // namespace

void requantize_flat_u8(uint8_t* out, const uint8_t* in, size_t count, PackedScale scale, ZeroPair zeros) {
  RescaleToBytes::of(scale, zeros)(count, out, in);
}

void requantize_flat_u16(uint16_t* out, const uint16_t* in, size_t bytes, PackedScale scale, ZeroPair zeros) {
  // The size comes in bytes, not in codes: 4096 bytes are 2048 codes.
  RequantizeWords{scale, zeros}(bytes / sizeof(*out), out, in);
}

void requantize_crouton_u8(BlockTable out, BlockTable in, size_t blocks, PackedScale scale, ZeroPair zeros) {
  // Only the number of blocks is set, so whole blocks are computed, along with the padding codes
  // in them.
  map_blocks<uint8_t>(RescaleToBytes::of(scale, zeros), {blocks}, out, blocks_of<uint8_t>(in));
}

void requantize_crouton_u16(BlockTable out, BlockTable in, size_t blocks, PackedScale scale, ZeroPair zeros,
                            int32_t zero_factor) {
  map_blocks<uint16_t>(RequantizeWords{scale, zeros, zero_factor}, {blocks}, out, blocks_of<uint16_t>(in));
}

void requantize_s16_to_u8_crouton(const crouton_desc& out, const crouton_desc& in, int16_t multiplier, int shift,
                                  int16_t offset, uint32_t slice) {
  // The split falls between depth blocks, so the two slices write different blocks. Three depth
  // blocks split into two and one. With a single one, middle is the whole depth, and the other
  // slice is left with a depth of 0 and converts nothing.
  const size_t middle = std::min<size_t>(ceil_div(in.depth_blocks, 2) * kBlockChannels, in.depth);
  const Index4 corner{0, 0, 0, slice == 0 ? 0 : middle};
  const Index4 sizes{1, in.height, in.width, slice == 0 ? middle : in.depth - middle};
  const RescaleToBytes rule{.multiplier = multiplier, .offset = offset, .shift = shift};
  convert_box<uint8_t, int16_t>(out.map(kCrouton8).from(corner), in.map(kCrouton16).from(corner), sizes, rule);
}

void linearclip_u16tou8_flat(uint8_t* out, const uint16_t* in, int16_t multiplier, int shift, int16_t offset,
                             uint32_t bounds, size_t count) {
  linear_clip(multiplier, shift, offset, bounds)(count, out, in);
}

void linearclip_u16tou8_crouton(const crouton_desc& out, const crouton_desc& in, int16_t multiplier, int shift,
                                int16_t offset, uint32_t bounds) {
  convert_box<uint8_t, uint16_t>(out.map(kCrouton8), in.map(kCrouton16), in.sizes(),
                                 linear_clip(multiplier, shift, offset, bounds));
}

void convert_b_h_same_quant(const crouton_desc& out, const crouton_desc& in) { widen(out, in, 0); }

void convert_b_h_x256(const crouton_desc& out, const crouton_desc& in) { widen(out, in, 8); }

void convert_h_b_same_quant(const crouton_desc& out, const crouton_desc& in) { narrow(out, in, kCrouton16, 0); }

void convert_h_b_div_256(const crouton_desc& out, const crouton_desc& in) { narrow(out, in, kCrouton16, 8); }

void convert_wh_b_div_256(const crouton_desc& out, const crouton_desc& in) { narrow(out, in, kH1WideCrouton16, 8); }

void convert_cast_from_crouton_h_17to32(float* out, const crouton_desc& in, size_t row_length) {
  // These strides are in bytes. With a row_length of 24 and a depth of 10, channel 3 of pixel 1 in
  // row 2 is float 2 * 24 + 10 + 3 = 61. A row_length below width * depth would make rows
  // overwrite each other, and floats beyond that product are left as they were.
  const Index4 strides{0, row_length * sizeof(float), in.depth * sizeof(float), sizeof(float)};
  const auto to_floats = [](size_t count, float* floats, const Float16* halves) {
    convert_floats(floats, halves, count);
  };
  convert_box<float, Float16>(AddressMap::strided(out, sizeof(float), strides), in.map(kCrouton16), in.sizes(),
                              to_floats);
}

}  // namespace kivra
