/*
 * Turns filters into the rows of 128 bytes that WeightLayout places. The rearrange functions share
 * one loop, which gathers a zeroed row on the stack, lets a callback convert and place each
 * weight, and copies the row to its offset. The 1 x 1 converters reach that loop through
 * pointwise(), except the one for the deep order, which stores weight by weight. The transposes
 * and range kernels only step by the strides they are given.
 */
#include "kernels/matrix/weight_conversion.h"

#include <cstring>

#include "kernels/fixed_point.h"

namespace kivra {
namespace {

using namespace matrix;

constexpr uint8_t kSignBit = 0x80;

// The product needs 64 bits, and the shift rounds down, so adding half first sends halves up: with
// factor 32768, 3 gives 2 and -3 gives -1.
int64_t rescaled(int32_t centred, int32_t factor) { return (int64_t{centred} * factor + kUnitFactor / 2) >> 16; }

// The two signed bytes of a weight, as one word.
uint16_t byte_pair(int64_t weight, Int16Overflow overflow) {
  // 32640 has bit 7 set, so the next line would make it 32896, which saturates to 0x7FFF and reads
  // as 127 * 256 - 1 = 32511.
  if (overflow == Int16Overflow::Largest) weight = std::min<int64_t>(weight, 0x7F7F);
  // A low byte with bit 7 set reads as 256 less, so 256 is added to make up for it: 200 becomes
  // 0x01C8, which is 256 - 56.
  return static_cast<uint16_t>(saturate_cast<int16_t>(weight + 2 * (weight & kSignBit)));
}

// Fills the rows of a layout. `place(row, lane, channel, weight, output)` stores a weight for the output that is number
// `lane` in its group, and for the input that is number `channel` in its row.
template <size_t kRowInputs, size_t kGroupOutputs, typename Code, typename Place>
void rearrange(const Code* from, void* to, const Rearrangement& how, Place place) {
  // An empty filter may claim any number of taps; none of them writes a row.
  if (how.outputs == 0 || how.first_row >= how.end_row) return;
  for (size_t tap = 0; tap < how.taps.count(); ++tap) {
    const size_t slot = how.taps.slot(tap / how.taps.width, tap % how.taps.width);
    for (size_t row = how.first_row; row < how.end_row; ++row) {
      // Clamped so that the subtraction below cannot wrap: with 6 inputs, row 1 takes two, and row
      // 2 starts at 6, takes none and is stored as zeros.
      const size_t first_input = std::min(row * kRowInputs, how.inputs);
      const size_t inputs = std::min(kRowInputs, how.inputs - first_input);
      for (size_t first_output = 0; first_output < how.outputs; first_output += kGroupOutputs) {
        const size_t outputs = std::min(kGroupOutputs, how.outputs - first_output);
        uint8_t bytes[kRowBytes] = {};
        for (size_t i = 0; i < inputs; ++i) {
          const Code* weights = from + (tap * how.inputs + first_input + i) * how.outputs + first_output;
          for (size_t lane = 0; lane < outputs; ++lane) place(bytes, lane, i, weights[lane], first_output + lane);
        }
        const size_t offset = how.layout.row_offset(first_output / kGroupOutputs, slot, row);
        std::memcpy(static_cast<uint8_t*>(to) + offset, bytes, kRowBytes);
      }
    }
  }
}

// Each output takes two neighbouring columns, low bytes before high ones, so a group holds 16
// outputs: input 1 of lane 3 goes to bytes 25 and 29.
template <typename Convert>
void rearrange_byte_pairs(const uint16_t* from, int8_t* to, const Rearrangement& how, Convert convert) {
  rearrange<kRowChannels, kGroupColumns / 2>(from, to, how,
                                             [=](uint8_t* row, size_t lane, size_t i, uint16_t code, size_t output) {
                                               const uint16_t pair = convert(code, output);
                                               row[2 * lane * kRowChannels + i] = static_cast<uint8_t>(pair);
                                               row[(2 * lane + 1) * kRowChannels + i] = static_cast<uint8_t>(pair >> 8);
                                             });
}

// `columns` counts byte columns, twice the outputs for 16-bit weights. The shuffled layout rounds
// its rows up to whole chunks, but only `rows` are written: 40 inputs fill 10 rows of 16.
Rearrangement pointwise(size_t inputs, size_t outputs, size_t columns, bool block_mode) {
  const WeightOrder order = block_mode ? WeightOrder::Shuffled : WeightOrder::Packed;
  const size_t rows = inputs / kRowChannels;
  return {{1, 1}, inputs, outputs, WeightLayout(order, 1, rows, columns / kGroupColumns), 0, rows};
}

template <typename Code>
void weight_range(Code* to, const Code* from, size_t columns, size_t rows, size_t stride) {
  Code* __restrict const least = to;
  // 128 bytes hold 128 codes of 8 bits but only 64 of 16 bits. More columns would make the two
  // results overlap, which __restrict rules out.
  Code* __restrict const greatest = to + kRowBytes / sizeof(Code);
  std::copy_n(from, columns, least);
  std::copy_n(from, columns, greatest);
  for (size_t row = 1; row < rows; ++row) {
    for (size_t i = 0; i < columns; ++i) {
      least[i] = std::min(least[i], from[row * stride + i]);
      greatest[i] = std::max(greatest[i], from[row * stride + i]);
    }
  }
}

}  // namespace

int8_t matrix::signed_weight(int32_t centred, int32_t factor) {
  return saturate_cast<int8_t>(rescaled(centred, factor));
}

void rearrange_weights_u8(const uint8_t* from, int8_t* to, const Rearrangement& how, int32_t zero,
                          const int32_t* factors) {
  rearrange<kRowChannels, kGroupColumns>(
      from, to, how, [=](uint8_t* row, size_t lane, size_t i, uint8_t code, size_t output) {
        row[lane * kRowChannels + i] = signed_weight(wrapping_sub<int32_t>(code, zero), factors[output]);
      });
}

void rearrange_weights_u16(const uint16_t* from, int8_t* to, const Rearrangement& how, int32_t zero,
                           const int32_t* factors, Int16Overflow overflow) {
  rearrange_byte_pairs(from, to, how, [=](uint16_t code, size_t output) {
    return byte_pair(rescaled(wrapping_sub<int32_t>(code, zero), factors[output]), overflow);
  });
}

void rearrange_weights_f16(const uint16_t* from, uint16_t* to, const Rearrangement& how) {
  // Two inputs of two bytes fill a column's four bytes, so the second input of lane 5 lands at
  // byte 22.
  rearrange<2, kGroupColumns>(from, to, how, [](uint8_t* row, size_t lane, size_t i, uint16_t bits, size_t) {
    std::memcpy(row + (2 * lane + i) * sizeof bits, &bits, sizeof bits);
  });
}

void convert_u8_weights_for_conv_fast(const uint8_t* from, int8_t* to, size_t inputs, size_t outputs, uint8_t zero,
                                      const int32_t* factors, bool block_mode) {
  rearrange_weights_u8(from, to, pointwise(inputs, outputs, outputs, block_mode), zero, factors);
}

void convert_u8_weights_for_conv_actdp_fast(const uint8_t* from, int8_t* to, size_t inputs, size_t outputs,
                                            uint8_t zero, const int32_t* factors, bool block_mode) {
  const WeightOrder order = block_mode ? WeightOrder::Shuffled : WeightOrder::Deep;
  const WeightLayout layout(order, 1, inputs / kRowChannels, outputs / kGroupColumns);
  for (size_t output = 0; output < outputs; ++output) {
    // Outputs 0-31 and 64-95 are written, while 32-63 are passed over and their bytes left as they
    // were, in the shuffled order too.
    if (output / kGroupColumns % 2 != 0) continue;
    for (size_t input = 0; input < inputs; ++input) {
      to[layout.offset(0, input, output)] = signed_weight(from[input * outputs + output] - zero, factors[output]);
    }
  }
}

void convert_u16_weights_for_conv1x1_sorvik(const uint16_t* from, int8_t* to, const int32_t* factors, size_t inputs,
                                            size_t outputs, uint16_t zero, bool block_mode) {
  rearrange_byte_pairs(
      from, to, pointwise(inputs, outputs, 2 * outputs, block_mode), [=](uint16_t code, size_t output) {
        // With factors, the full difference is rescaled and saturated later. Without them the cast
        // wraps it, so code 40000 with zero 0 becomes -25536.
        const int64_t weight = factors ? rescaled(code - zero, factors[output]) : static_cast<int16_t>(code - zero);
        return byte_pair(weight, Int16Overflow::SaturatedPair);
      });
}

void weights_signed_trivial_and_shuffled_transpose_128x32b_flat(int8_t* to, const uint8_t* from, size_t to_stride,
                                                                size_t from_stride) {
  for (size_t row = 0; row < kRowBytes / kRowChannels; ++row) {
    // Row 9 is the second row of the second chunk and holds inputs 36 to 39 of all 32 outputs.
    int8_t* const bytes = to + row / kChunkRows * to_stride + row % kChunkRows * kRowBytes;
    for (size_t i = 0; i < kRowBytes; ++i) {
      bytes[i] =
          static_cast<int8_t>(from[i / kRowChannels * from_stride + row * kRowChannels + i % kRowChannels] ^ kSignBit);
    }
  }
}

void weights_signed_trivial_and_shuffled_transpose_8x4x32_crt(int8_t* to, const uint8_t* from, size_t to_stride,
                                                              size_t from_stride) {
  for (size_t row = 0; row < kChunkRows; ++row) {
    // The first two rows change places, and so do the neighbouring runs in them.
    const size_t swap = row < 2;
    for (size_t i = 0; i < kRowBytes; ++i) {
      // Byte i belongs to column i / 4 and run i % 4. With the swap, row 0 reads source row 1 and
      // takes its runs in the order 1, 0, 3, 2.
      const size_t place = (row ^ swap) * from_stride + (i % kRowChannels ^ swap) * kGroupColumns + i / kRowChannels;
      to[row * to_stride + i] = static_cast<int8_t>(from[place] ^ kSignBit);
    }
  }
}

void weight_range_u8(uint8_t* to, const uint8_t* from, size_t columns, size_t rows, size_t stride) {
  weight_range(to, from, columns, rows, stride);
}

void weight_range_u16(uint16_t* to, const uint16_t* from, size_t columns, size_t rows, size_t stride) {
  weight_range(to, from, columns, rows, stride);
}

}  // namespace kivra
