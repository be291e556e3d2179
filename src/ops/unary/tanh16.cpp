// tanh, the sigmoid, swish and SwiGLU of 16-bit codes, all on one fixed-point tanh: the distance of a code from its
// zero becomes an argument in 12288ths by a 16-bit multiplier and a right shift, and a cubic over the square of what
// the argument lacks gives tanh in Q15 (`half_tanh`). The host folds every scale into the parameter words, so these
// ops never read a step size.
//
// tanh and the sigmoid write fixed encodings: tanh in steps of 2^-15 about 0 (signed) or 32768 (unsigned), the
// sigmoid in steps of 2^-15 (signed) or 2^-16 (unsigned) from 0. The op's name does not choose between them; the
// fourth word does, 0 for tanh and anything else for the sigmoid.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "kernels/arithmetic.h"
#include "kernels/elementwise/gated_activations.h"
#include "kernels/elementwise/lane_steps.h"
#include "kernels/fixed_point.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The argument of tanh for a code's distance from its zero: the product with the multiplier's low 16 bits, signed,
// shifted right and kept within 16 bits.
struct Argument {
  int32_t multiplier;
  int32_t shift;

  static Argument of(int32_t multiplier_word, int32_t shift_word) {
    return {static_cast<int16_t>(multiplier_word & 0xFFFF), shift_word};
  }
  uint16_t operator()(uint32_t distance) const {
    return saturate_cast<uint16_t>(shift_right(int64_t{distance} * multiplier, shift));
  }
};

// ---- tanh and the sigmoid, a vector of 16-bit lanes at a time.

// One coefficient of each of the 16 segments as bytes: segments 0 to 7, then 8 to 15, little-endian.
struct SegmentBytes {
  alignas(16) uint8_t low[16];
  alignas(16) uint8_t high[16];
};

// kSwishTable holds c0 and c2 of segment i at 2i and 2i + 1, and c1 and c3 at 32 + 2i and 33 + 2i.
const std::array<SegmentBytes, 4> kCoefficientBytes = [] {
  std::array<SegmentBytes, 4> bytes{};
  constexpr size_t kPlace[4] = {0, 32, 1, 33};
  for (size_t rank = 0; rank < 4; ++rank) {
    for (size_t segment = 0; segment < 16; ++segment) {
      const auto word = static_cast<uint16_t>(kSwishTable[kPlace[rank] + 2 * segment]);
      uint8_t* half = segment < 8 ? bytes[rank].low : bytes[rank].high;
      half[2 * (segment % 8)] = static_cast<uint8_t>(word);
      half[2 * (segment % 8) + 1] = static_cast<uint8_t>(word >> 8);
    }
  }
  return bytes;
}();

// tanh in Q15 of the argument of every lane, as half_tanh gives it.
HWY_INLINE simd::Vector<int16_t> tanh_lanes(simd::Vector<uint16_t> argument) {
  using namespace simd;
  const Tag<int16_t> words;
  const Repartition<uint8_t, Tag<int16_t>> bytes;
  const auto lack = Not(argument);
  const auto position = MulHigh(lack, lack);
  const auto segment = ShiftRight<12>(position);
  const auto fraction = BitCast(words, And(position, splat<uint16_t>(0xFFF)));
  // Byte indices 2 (segment mod 8) and the one above it pick a segment's word from 8 of them.
  const auto pair = ShiftLeft<1>(And(segment, splat<uint16_t>(7)));
  const auto picks = BitCast(bytes, Or(pair, ShiftLeft<8>(Add(pair, splat<uint16_t>(1)))));
  const auto upper = RebindMask(words, TestBit(segment, splat<uint16_t>(8)));
  const auto coefficient = [&](size_t rank) {
    const SegmentBytes& table = kCoefficientBytes[rank];
    const auto low = BitCast(words, TableLookupBytes(LoadDup128(bytes, table.low), picks));
    const auto high = BitCast(words, TableLookupBytes(LoadDup128(bytes, table.high), picks));
    return IfThenElse(upper, high, low);
  };
  auto sum = SaturatedAdd(rounding_q15_multiply(coefficient(0), fraction), coefficient(1));
  sum = SaturatedAdd(rounding_q15_multiply(sum, fraction), coefficient(2));
  return SaturatedAdd(rounding_q15_multiply(sum, Add(fraction, fraction)), coefficient(3));
}

// The argument in 16-bit lanes, for multipliers of 1 or more and shifts of 0 to 31: the 32-bit product from its two
// halves, shifted and saturated to 65535.
HWY_INLINE simd::Vector<uint16_t> argument_lanes(simd::Vector<uint16_t> distance, uint16_t multiplier, int shift) {
  using namespace simd;
  const auto factor = splat<uint16_t>(multiplier);
  const auto high = MulHigh(distance, factor);
  if (shift >= 16) return ShiftRightSame(high, shift - 16);
  const auto low = Mul(distance, factor);
  const auto joined = Or(ShiftLeftSame(high, 16 - shift), ShiftRightSame(low, shift));
  const auto overflow = Ne(ShiftRightSame(high, shift), Zero(Tag<uint16_t>()));
  return IfThenElse(overflow, splat<uint16_t>(UINT16_MAX), shift == 0 ? low : joined);
}

struct TanhWords {
  Argument argument;
  int32_t zero;
  bool sigmoid;

  static std::optional<TanhWords> of(const Tensor& parameters) {
    const auto words = try_parameter_span<int32_t>(parameters, 4);
    if (!words) return std::nullopt;
    return TanhWords{Argument::of((*words)[0], (*words)[1]), (*words)[2] & 0xFFFF, (*words)[3] != 0};
  }
  bool fits_lanes() const { return argument.multiplier > 0 && argument.shift >= 0 && argument.shift < 32; }
};

// Codes about a zero offset; tanh gives 32768 + P, or 32767 - P below the zero, and the sigmoid the same with its
// lowest bit cleared.
struct UnsignedTanh {
  TanhWords words;

  uint16_t operator()(uint16_t code) const {
    const int16_t p = half_tanh(kSwishTable, words.argument(static_cast<uint32_t>(std::abs(code - words.zero))));
    const auto tanh = static_cast<uint16_t>((code < words.zero ? ~p : p) ^ 0x8000);
    return words.sigmoid ? tanh & 0xFFFE : tanh;
  }
};

struct SignedTanh {
  TanhWords words;

  int16_t operator()(int16_t code) const {
    const int16_t p = half_tanh(kSwishTable, words.argument(static_cast<uint32_t>(std::abs(int32_t{code}))));
    const int16_t tanh = code < 0 ? static_cast<int16_t>(-p) : p;
    return words.sigmoid ? static_cast<int16_t>((tanh + 32768) >> 1) : tanh;
  }
};

GraphStatus tanh_unsigned(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& parameters, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<TanhWords> words = TanhWords::of(parameters);
  if (!words) return GraphStatus::BadParameter;
  if (!words->fits_lanes()) return map_elements(out, in, UnsignedTanh{*words}, slice);
  const auto multiplier = static_cast<uint16_t>(words->argument.multiplier);
  const int shift = words->argument.shift;
  const auto zero = static_cast<uint16_t>(words->zero);
  const uint16_t keep = words->sigmoid ? 0xFFFE : 0xFFFF;
  return map_lanes<uint16_t>(
      out, in,
      [=](auto codes) {
        using namespace simd;
        const auto zeros = splat<uint16_t>(zero);
        const auto lower = Min(codes, zeros);
        const auto below = Ne(lower, zeros);
        const auto distance = Sub(Max(codes, zeros), lower);
        const auto p = BitCast(Tag<uint16_t>(), tanh_lanes(argument_lanes(distance, multiplier, shift)));
        const auto tanh = Xor(IfThenElse(below, Not(p), p), splat<uint16_t>(0x8000));
        return And(tanh, splat<uint16_t>(keep));
      },
      slice);
}

GraphStatus tanh_signed(TensorOf<int16_t>& out, const TensorOf<int16_t>& in, const Tensor& parameters, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const std::optional<TanhWords> words = TanhWords::of(parameters);
  if (!words) return GraphStatus::BadParameter;
  if (!words->fits_lanes()) return map_elements(out, in, SignedTanh{*words}, slice);
  const auto multiplier = static_cast<uint16_t>(words->argument.multiplier);
  const int shift = words->argument.shift;
  const bool sigmoid = words->sigmoid;
  return map_lanes<int16_t>(
      out, in,
      [=](auto codes) {
        using namespace simd;
        const Tag<uint16_t> unsigned_lanes;
        const auto below = Lt(codes, Zero(Tag<int16_t>()));
        const auto distance = BitCast(unsigned_lanes, Abs(codes));  // |-32768| reads as 32768
        const auto p = tanh_lanes(argument_lanes(distance, multiplier, shift));
        const auto tanh = IfThenElse(below, SaturatedSub(Zero(Tag<int16_t>()), p), p);
        if (!sigmoid) return tanh;
        return BitCast(Tag<int16_t>(), ShiftRight<1>(Xor(BitCast(unsigned_lanes, tanh), splat<uint16_t>(0x8000))));
      },
      slice);
}

// ---- Swish and SwiGLU, element by element, in 32 bits but for the products of distances.

// The sigmoid in 2^-16 steps of an unsigned code, as the unsigned sigmoid above writes it.
uint32_t sigmoid_of(const Argument& argument, int32_t zero, uint16_t code) {
  const int16_t p = half_tanh(kSwishTable, argument(static_cast<uint32_t>(std::abs(int64_t{code} - zero))));
  return static_cast<uint16_t>((code < zero ? ~p : p) ^ 0x8000) & 0xFFFE;
}

// A sum of up to 34 bits times a Q31 multiplier, rounded half up and saturated.
int32_t wide_q31_multiply(int64_t value, int32_t multiplier) {
  const __int128 product = static_cast<__int128>(value) * multiplier + (__int128{1} << 30);
  return static_cast<int32_t>(std::clamp<__int128>(product >> 31, INT32_MIN, INT32_MAX));
}

// (x - zero) * sigmoid + bias, times a Q31 multiplier, plus an offset in eighths of a code. The product of a distance
// and the sigmoid reaches 2^32, so the sum is taken whole before it saturates.
int32_t swish_eighths(const Argument& argument, int32_t zero, int32_t multiplier, int32_t bias, int32_t offset,
                      uint16_t code) {
  const int64_t sigmoid = sigmoid_of(argument, zero, code);
  return saturating_add(wide_q31_multiply((int64_t{code} - zero) * sigmoid + bias, multiplier), offset);
}

struct SwishRule {
  Argument argument;
  int32_t zero, multiplier, bias, offset;

  uint16_t operator()(uint16_t code) const {
    const int32_t eighths = swish_eighths(argument, zero, multiplier, bias, offset, code);
    return saturate_cast<uint16_t>(rounding_shift_right(eighths, kFixedOutputShift));
  }
};

// The swish of the first code, cut to 16 bits, times the second, both about their zeros: s v + bias - s z2 - v zs,
// where the host's bias is zs z2. The product of the distances reaches 2^32, so it is taken whole, with what the bias
// holds beyond zs z2 added.
struct SwiGluRule {
  SwishRule swish;
  int32_t swish_zero, second_zero, multiplier, bias, offset;

  uint16_t operator()(uint16_t gate, uint16_t value) const {
    const int32_t eighths = swish_eighths(swish.argument, swish.zero, swish.multiplier, swish.bias, swish.offset, gate);
    const int64_t s = saturate_cast<uint16_t>(eighths >> kFixedOutputShift);
    const auto beyond_zeros = static_cast<int32_t>(
        wrapping_sub(static_cast<uint32_t>(bias),
                     wrapping_mul(static_cast<uint32_t>(swish_zero), static_cast<uint32_t>(second_zero))));
    const int64_t product = (s - swish_zero) * (int64_t{value} - second_zero) + beyond_zeros;
    const int32_t result = saturating_add(wide_q31_multiply(product, multiplier), offset);
    return saturate_cast<uint16_t>(rounding_shift_right(result, kFixedOutputShift));
  }
};

SwishRule swish_rule(std::span<const int32_t> words) {
  return {Argument::of(words[0], words[1]), words[2] & 0xFFFF, words[3], words[4], words[5]};
}

GraphStatus swish(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& parameters, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto words = try_parameter_span<int32_t>(parameters, 6);
  if (!words) return GraphStatus::BadParameter;
  KIVRA_DEBUG("swish_16", 82, "%s, dims=%zdx%zdx%zdx%zd\n", "Swish_16_impl", size_t{in.dim(kBatch)},
              size_t{in.dim(kHeight)}, size_t{in.dim(kWidth)}, size_t{in.dim(kDepth)});
  return map_elements(out, in, swish_rule(*words), slice);
}

GraphStatus swiglu(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& gate, const TensorOf<uint16_t>& value,
                   const Tensor& parameters, OsS slice) {
  if (!same_dims(out, gate) || !same_dims(out, value)) return GraphStatus::ShapeMismatch;
  const auto words = try_parameter_span<int32_t>(parameters, 11);
  if (!words) return GraphStatus::BadParameter;
  const std::span<const int32_t> w = *words;
  const SwiGluRule rule{swish_rule(w), w[10] & 0xFFFF, w[6] & 0xFFFF, w[7], w[8], w[9]};
  return map_elements(out, std::tie(gate, value), rule, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<tanh_signed>, {"{tanh_16,sigmoid_16}@{f,F}h*2.fi"}, kVector},
    {op<tanh_unsigned>, {"{tanh_16,sigmoid_16}@{f,F,c,C,w1,W1}H*2.fi"}, kVector},
    {op<swish>, {"Swish_16@{c,C,f,F,w1,W1}H*2.fi"}, kVector},
    {op<swiglu>, {"SwiGLU_16@{c,C}H*3.fi"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
