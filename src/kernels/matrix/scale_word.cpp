/*
 * Packs a multiplier, addend and control bits into the words of the output stage, unpacks them
 * again, and applies plain words to sums in integer arithmetic. A float normally becomes a Scale
 * through scale_of, has its exponent brought into range by the capping or flooring helper, and is
 * then packed; packing masks silently, so an exponent out of range would come out wrong.
 * compute_scale is a separate route straight from a float to the 16-bit form, and it may change
 * the caller's bias as well.
 */
#include "kernels/matrix/scale_word.h"

#include <bit>
#include <cmath>

#include "kernels/arithmetic.h"
#include "platform/log.h"

namespace kivra::matrix {
namespace {

// A run of bits in a word. put() masks before it shifts, so a value that is too wide loses its
// upper bits rather than spilling into the neighbouring fields. The width must stay below 32 for
// the mask's shift to be defined.
struct Field {
  int first;
  int width;

  constexpr uint32_t mask() const { return (1u << width) - 1; }
  constexpr uint32_t put(uint32_t value) const { return (value & mask()) << first; }
  constexpr uint32_t get(uint32_t word) const { return word >> first & mask(); }
};

constexpr Field kFraction{0, 10};
constexpr Field kExponent{10, 5};
constexpr Field kNegate{15, 1};
// Stored inverted, so that a word with this bit clear has its leading one.
constexpr Field kNoLeadingOne{16, 1};
constexpr Field kRectify{17, 2};
constexpr Field kAddend{19, 12};
constexpr Field kLastBit{31, 1};
constexpr Field kShortAddend{19, 4};
constexpr Field kLastNineBits{23, 9};
constexpr Field kUpperAddend{23, 8};

constexpr int kFloatFractionBits = 23;
// Maps a float's biased exponent to the word's, where 24 stands for 2^0: 1.0 has 127, and 127 -
// 103 = 24.
constexpr int kExponentBias = 127 - 24;

uint32_t pack_controls(const Scale& scale) {
  return kExponent.put(scale.exponent) | kNegate.put(scale.negate) | kRectify.put(static_cast<uint32_t>(scale.rectify));
}

Scale unpack_controls(uint32_t word, uint32_t mantissa, uint32_t addend) {
  return {mantissa, static_cast<int>(kExponent.get(word)), addend, static_cast<Rectify>(kRectify.get(word)),
          kNegate.get(word) != 0};
}

// The eleven leading bits of a mantissa.
uint32_t pack_head(uint32_t head) { return kFraction.put(head) | kNoLeadingOne.put(~head >> kFraction.width); }
uint32_t unpack_head(uint32_t word) { return kNoLeadingOne.get(~word) << kFraction.width | kFraction.get(word); }

}  // namespace

uint32_t pack_scale12(const Scale& scale) {
  return pack_controls(scale) | pack_head(scale.mantissa >> 1) | kLastBit.put(scale.mantissa) |
         kAddend.put(scale.addend);
}

// Only the low 4 bits of the addend fit, which are its fraction: an addend of 0x808 keeps the 8
// that rounds and loses its zero offset.
uint32_t pack_scale20(const Scale& scale) {
  return pack_controls(scale) | pack_head(scale.mantissa >> 9) | kLastNineBits.put(scale.mantissa) |
         kShortAddend.put(scale.addend);
}

// The controls go into the low word alone, and unpack_scale22 reads them from there. Mantissa bits
// 0 to 10 and the addend's low 12 bits also lie in the low word, the rest of both in the high one.
ScalePair pack_scale22(const Scale& scale) {
  return {pack_controls(scale) | kFraction.put(scale.mantissa >> 1) | kLastBit.put(scale.mantissa) |
              kAddend.put(scale.addend),
          pack_head(scale.mantissa >> 11) | kUpperAddend.put(scale.addend >> kAddend.width)};
}

Scale unpack_scale12(uint32_t word) {
  return unpack_controls(word, unpack_head(word) << 1 | kLastBit.get(word), kAddend.get(word));
}

Scale unpack_scale20(uint32_t word) {
  return unpack_controls(word, unpack_head(word) << 9 | kLastNineBits.get(word), kShortAddend.get(word));
}

Scale unpack_scale22(ScalePair pair) {
  return unpack_controls(pair.low, unpack_head(pair.high) << 11 | kFraction.get(pair.low) << 1 | kLastBit.get(pair.low),
                         kUpperAddend.get(pair.high) << kAddend.width | kAddend.get(pair.low));
}

Scale scale_of(float multiplier, int mantissa_bits) {
  const int dropped = kFloatFractionBits + 1 - mantissa_bits;
  // Adds half a unit of the last kept bit to the float's bit pattern. A carry out of a fraction of
  // all ones runs into the exponent, which is why the exponent below is read from the rounded
  // bits. The shift needs mantissa_bits to be at most 23.
  const uint32_t rounded = std::bit_cast<uint32_t>(multiplier) + (1u << (dropped - 1));
  const uint32_t leading_one = 1u << (mantissa_bits - 1);
  return {leading_one | (rounded >> dropped & (leading_one - 1)),
          biased_exponent(std::bit_cast<float>(rounded)) - kExponentBias};
}

Scale with_exponent_capped(Scale scale) {
  if (scale.exponent <= Scale::kLargestExponent) return scale;
  // Sets every bit up to the leading one: 0x800 becomes 0xFFF, and 0xFFF stays as it is. The
  // mantissa's width is inferred from its leading one, so that bit must be set.
  scale.mantissa = std::bit_ceil(scale.mantissa + 1) - 1;
  scale.exponent = Scale::kLargestExponent;
  return scale;
}

Scale with_exponent_floored(Scale scale) {
  // The shift must come before the exponent is raised, since it is taken from it: at an exponent
  // of -2, a mantissa of 0x800 becomes 0x200 with exponent 0, the same multiplier.
  scale.mantissa = shift_right(scale.mantissa, std::max(-scale.exponent, 0));
  scale.exponent = std::max(scale.exponent, 0);
  return scale;
}

}  // namespace kivra::matrix

namespace kivra {
namespace {

// Bit 22 is worth 8 in the addend field that starts at bit 19, which is Scale::kRounding.
constexpr uint32_t kRoundingBit = 1u << 22;

// value * 2^exponent * (1 + fraction) / 2^(shift - 10), with the word's rounding.
int64_t apply_plain_word(__int128_t value, uint32_t word, int shift, int64_t largest) {
  const int64_t rounding = word & kRoundingBit ? int64_t{1} << (shift - 1) : 0;
  const __int128_t product = value * (1024 + matrix::kFraction.get(word)) + rounding;
  return static_cast<int64_t>(clamp_to<__int128_t>(product >> shift, 0, largest));
}

}  // namespace

int32_t compute_scale(float scale, int32_t* bias) {
  constexpr float kSmallest = 0x1p-24f, kBeyondTheForm = 0x1p40f;
  // Zero and negative scales come here too. A negative one would otherwise never leave the
  // doubling loop below. The bias shrinks to its sign, 0 or -1.
  if (scale < 0x1p-64f) {
    KIVRA_DEBUG("dulmar", 80, "WARNING: tiny scale factor: %a/%x\n", scale, *bias);
    scale = kSmallest;
    *bias >>= 31;
  }
  float rounded = std::bit_cast<float>(std::bit_cast<uint32_t>(scale) + 0x1000);
  while (rounded < kSmallest) {
    rounded += rounded;
    *bias /= 2;
    KIVRA_DEBUG("dulmar", 96, "Scaled up scaling factor, scaled down bias: %a/%x\n", rounded, *bias);
  }
  // The form's largest exponent stands for 2^39: a scale that rounds to 2^40 or more, an infinity among them, takes the
  // largest form, where its exponent would wrap round to the least.
  if (!std::isnan(scale) && std::bit_cast<uint32_t>(rounded) >= std::bit_cast<uint32_t>(kBeyondTheForm)) {
    return static_cast<int16_t>(0xFFFF);
  }
  // Subtracting the bits of 2^-24 rebases the exponent, and the shift keeps 10 bits of fraction:
  // 1.0 gives 0x0C000000 >> 13 = 0x6000, exponent 24 and fraction 0. Exponents of 32 and more set
  // the top bit of the 16, so the result is then negative.
  return static_cast<int16_t>((std::bit_cast<uint32_t>(rounded) - std::bit_cast<uint32_t>(kSmallest)) >> 13);
}

int64_t mxconvert_to_u8(int32_t sum, int32_t bias, uint32_t word) {
  // The first shift drops everything finer than a sixteenth of a code before the fraction
  // multiplies, so merging it with the second would change results. At exponent 24 and fraction 0,
  // a sum of 5 becomes 80, then 80 * 1024 >> 14 = 5.
  return apply_plain_word(((__int128_t{sum} + bias) << matrix::kExponent.get(word)) >> 20, word, 14, UINT8_MAX);
}

int64_t mxconvert_to_u16(int64_t sum, int32_t bias, uint32_t word) {
  return apply_plain_word((__int128_t{sum >> 8} + bias) << matrix::kExponent.get(word), word, 26, UINT16_MAX);
}

}  // namespace kivra
