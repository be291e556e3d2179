// Scale words program the matrix unit's output stage for one channel. They hold a multiplier, an addend and a choice of
// which sums pass, in three formats that differ in the width of the mantissa:
//
//   bits         31    30..23       22..19      18..17   16      15      14..10    9..0
//   12 bits      m0    addend 11..4 addend 3..0 rectify  not m11 negate  exponent  m10..m1
//   20 bits      m8..m0             addend 3..0 rectify  not m19 negate  exponent  m18..m9
//   22, low      m0    addend 11..4 addend 3..0 rectify          negate  exponent  m10..m1
//   22, high           addend 19..12                     not m21                   m20..m11
//
// With a mantissa of B bits the multiplier is 2^(exponent - 24) * mantissa / 2^(B - 1). The addend counts sixteenths of
// an output code: 8 rounds, and its upper bits are the output's zero offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra::matrix {

enum class Rectify : uint8_t { None, KeepNegative, KeepPositive, Magnitude };

struct Scale {
  static constexpr uint32_t kAddendFractionBits = 4;
  static constexpr uint32_t kRounding = 1 << (kAddendFractionBits - 1);
  static constexpr uint32_t kNoLimit = ~0u;  // An addend of all ones, in a stage that uses it as a limit.
  static constexpr int kLargestExponent = 31;

  uint32_t mantissa = 0;
  int exponent = 0;
  uint32_t addend = 0;
  Rectify rectify = Rectify::None;
  bool negate = false;

  static constexpr uint32_t addend_of(uint32_t zero_offset) { return zero_offset << kAddendFractionBits; }
};

struct ScalePair {
  uint32_t low;
  uint32_t high;
};

// Every field is cut to its width.
uint32_t pack_scale12(const Scale& scale);
uint32_t pack_scale20(const Scale& scale);
ScalePair pack_scale22(const Scale& scale);

Scale unpack_scale12(uint32_t word);
Scale unpack_scale20(uint32_t word);
Scale unpack_scale22(ScalePair pair);

// A positive float, rounded to a mantissa of `mantissa_bits` bits. The exponent may lie outside its field.
Scale scale_of(float multiplier, int mantissa_bits);

// Brings an exponent that is too large into its field. No word holds so large a multiplier, so it takes the largest
// that its mantissa's width gives: a sum of one unit is then worth more codes than an output has, as it is at the
// multiplier asked for.
Scale with_exponent_capped(Scale scale);
// Brings an exponent that is too small into its field at the cost of the mantissa.
Scale with_exponent_floored(Scale scale);

// Where the pair of a channel starts in a list of pairs: of every 32 channels the even ones come first.
constexpr size_t pair_position(size_t channel) { return channel / 32 * 64 + channel % 2 * 32 + channel % 32 / 2 * 2; }

}  // namespace kivra::matrix

namespace kivra {

// The 16-bit form of a multiplier: a 6-bit exponent above 10 bits of fraction. One below 2^-24 is doubled until it is
// not, and the bias halved as often.
int32_t compute_scale(float scale, int32_t* bias);

// The output stage for a plain word: no addend but the rounding bit. The 16-bit form's bias counts 256 sums.
int64_t mxconvert_to_u8(int32_t sum, int32_t bias, uint32_t word);
int64_t mxconvert_to_u16(int64_t sum, int32_t bias, uint32_t word);

}  // namespace kivra
