#include "kernels/matrix/output_stage.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "kernels/arithmetic.h"
#include "kernels/simd.h"

namespace kivra::matrix {
namespace {

constexpr size_t kBiasesInEntry = 32;

// With 8-bit activations a sum is brought to this exponent and cut off before it meets the 12-bit mantissa.
constexpr int kUnshiftedExponent = 20;
constexpr int kShortMantissaPoint = 11;
// With 16-bit ones the whole product with the 22-bit mantissa is shifted.
constexpr int kLongProductPoint = 33;

struct Channel {
  Scale scale;
  int32_t bias;
  bool has_limit;
};

Channel read_channel(const uint32_t* entry, EntryFormat format, size_t channel, bool widen_mantissa) {
  if (format == EntryFormat::EvenOddPairs || format == EntryFormat::OrderedPairs) {
    const uint32_t* words = entry + pair_in_entry(format, channel);
    const Scale scale = unpack_scale22({words[0], words[1]});
    return {scale, static_cast<int32_t>(words[kBiasesInEntry]), scale.addend != (1 << 20) - 1};
  }
  const bool is_short = format == EntryFormat::Words12;
  Scale scale = is_short ? unpack_scale12(entry[channel]) : unpack_scale20(entry[channel]);
  if (widen_mantissa) scale.mantissa <<= is_short ? 10 : 2;
  return {scale, static_cast<int32_t>(entry[kBiasesInEntry + channel]), is_short && scale.addend != (1 << 12) - 1};
}

template <typename Code>
Code code_of(int64_t sixteenths) {
  return static_cast<Code>(
      clamp_to<int64_t>(sixteenths >> Scale::kAddendFractionBits, 0, std::numeric_limits<Code>::max()));
}

}  // namespace

Stage::Stage(const uint32_t* entry, EntryFormat format, StageMode mode, bool has_16_bit_input)
    : gate_shift_(has_16_bit_input ? 2 : 0), mode_(mode == StageMode::Accumulate ? StageMode::Add : mode) {
  for (size_t c = 0; c < kGroupColumns; ++c) {
    const auto [scale, bias, has_limit] = read_channel(entry, format, c, has_16_bit_input);
    const int shift_left = has_16_bit_input ? 0 : scale.exponent - kUnshiftedExponent;
    const int64_t sign = scale.negate ? -1 : 1;
    const bool is_unlimited = mode == StageMode::Accumulate || (mode == StageMode::Add && !has_limit);

    bias_[c] = bias;
    shift_left_[c] = std::max(shift_left, 0);
    positive_sign_[c] = scale.rectify == Rectify::KeepNegative ? 0 : sign;
    negative_sign_[c] = scale.rectify == Rectify::KeepPositive ? 0 : scale.rectify == Rectify::Magnitude ? -sign : sign;
    shift_before_[c] = std::max(-shift_left, 0);
    mantissa_[c] = scale.mantissa;
    shift_after_[c] = has_16_bit_input ? kLongProductPoint - scale.exponent : kShortMantissaPoint;
    addend_[c] = is_unlimited ? INT64_MAX : scale.addend;
  }
}

namespace {

using Wide = simd::Vector<int64_t>;

// a * b, wrapping at 64 bits, for any a and a b from 0 to 2^32 - 1: the products of b with each half of a.
HWY_INLINE Wide wrapping_product(Wide a, Wide b) {
  const auto factor = simd::bit_cast<uint32_t>(b);
  const auto low = simd::MulEven(simd::bit_cast<uint32_t>(a), factor);
  const auto high = simd::MulEven(simd::bit_cast<uint32_t>(simd::ShiftRight<32>(simd::bit_cast<uint64_t>(a))), factor);
  return simd::bit_cast<int64_t>(low + simd::ShiftLeft<32>(high));
}

}  // namespace

// A gain is 0 or a power of two of either sign, so the product is a shift and perhaps a negation; a mantissa has at
// most 22 bits.
template <StageMode kMode, size_t kLines>
void Stage::apply_as(WideLines<kLines>& __restrict buffer, const WideLines<kLines>& __restrict sums) const {
  const Wide zero = simd::Zero(simd::Tag<int64_t>());
  for (size_t c = 0; c < kGroupColumns; c += simd::kLanes<int64_t>) {
    const Wide bias = simd::load(&bias_[c]), shift_left = simd::load(&shift_left_[c]);
    const Wide negative_sign = simd::load(&negative_sign_[c]), positive_sign = simd::load(&positive_sign_[c]);
    const Wide shift_before = simd::load(&shift_before_[c]), shift_after = simd::load(&shift_after_[c]);
    const Wide mantissa = simd::load(&mantissa_[c]), addend = simd::load(&addend_[c]);
    for (size_t line = 0; line < kLines; ++line) {
      const Wide x = simd::load(&sums[line][c]) + bias;
      const Wide sign = simd::IfThenElse(x < zero, negative_sign, positive_sign);  // -1, 0 or 1
      const Wide shifted = x << shift_left;
      const Wide flipped = simd::IfThenElse(sign < zero, zero - shifted, shifted);
      const Wide shaped = simd::IfThenZeroElse(sign == zero, flipped) >> shift_before;

      Wide gain = mantissa, add = addend;
      if constexpr (kMode == StageMode::Gate) {
        gain = simd::Min(simd::Max(simd::ShiftLeftSame(simd::load(&buffer[line][c]), gate_shift_), zero), mantissa);
      }
      if constexpr (kMode == StageMode::Add) add = simd::Min(simd::load(&buffer[line][c]), addend);
      simd::store_as((wrapping_product(shaped, gain) >> shift_after) + add, &buffer[line][c]);
    }
  }
}

template <size_t kLines>
void Stage::apply(WideLines<kLines>& buffer, const WideLines<kLines>& sums) const {
  if (mode_ == StageMode::Add) return apply_as<StageMode::Add>(buffer, sums);
  if (mode_ == StageMode::Gate) return apply_as<StageMode::Gate>(buffer, sums);
  apply_as<StageMode::Plain>(buffer, sums);
}

template void Stage::apply(WideLines<4>&, const WideLines<4>&) const;
template void Stage::apply(WideLines<8>&, const WideLines<8>&) const;

namespace {

// Limiting a shifted sum to this keeps its product inside 32 bits, and changes no code as long as the mantissa is large
// enough for the limit to saturate.
constexpr int32_t kShortLimit = 1 << 18;
constexpr uint32_t kSmallestSaturatingMantissa = 32;
// The same for a limit of 16 bits.
constexpr int32_t kWordLimit = INT16_MAX;
constexpr int32_t kSmallestWordMantissa = 256;

}  // namespace

// Every convolution of a group builds its stage anew, so the words are read in vectors, field by field as
// unpack_scale12 reads them one at a time. Channels beyond the last keep zeros.
ShortStage::ShortStage(const uint32_t* entry, size_t channels, int64_t largest_sum) {
  using simd::ShiftLeft, simd::ShiftRight, simd::splat;
  const simd::Tag<int32_t> tag;
  const auto field = [](simd::Vector<int32_t> word, int32_t mask) { return word & splat<int32_t>(mask); };
  // A bias is summed within 32 bits if its magnitude is at most this.
  const int64_t largest_bias = std::min<int64_t>(INT32_MAX - largest_sum, INT32_MAX);
  for (size_t c = 0; c < kGroupColumns; c += simd::kLanes<int32_t>) {
    const auto in_use = simd::FirstN(tag, channels - std::min(c, channels));
    const auto word = simd::load_as<int32_t>(entry + c);
    const auto bias = simd::load_as<int32_t>(entry + kBiasesInEntry + c);
    const auto mantissa = ShiftLeft<1>(ShiftLeft<10>(field(ShiftRight<16>(simd::Not(word)), 1)) | field(word, 0x3FF)) |
                          field(ShiftRight<31>(word), 1);
    const auto exponent = field(ShiftRight<10>(word), 31);
    const auto rectify = field(ShiftRight<17>(word), 3);

    const auto bias_fits =
        largest_bias < 0
            ? simd::FirstN(tag, 0)
            : simd::Not(simd::Or(bias > splat<int32_t>(largest_bias), bias < splat<int32_t>(-largest_bias)));
    // Neither negated, nor keeping the negative sums or their magnitudes: the rectifications with the low bit clear.
    static_assert(static_cast<int>(Rectify::None) % 2 == 0 && static_cast<int>(Rectify::KeepPositive) % 2 == 0 &&
                  static_cast<int>(Rectify::KeepNegative) % 2 == 1 && static_cast<int>(Rectify::Magnitude) % 2 == 1);
    const auto is_plain = simd::And(field(word, 1 << 15) == simd::Zero(tag), field(rectify, 1) == simd::Zero(tag));
    const auto is_exact = simd::And(simd::And(is_plain, bias_fits),
                                    simd::And(exponent<splat<int32_t>(kUnshiftedExponent + 1), mantissa> splat<int32_t>(
                                        static_cast<int32_t>(kSmallestSaturatingMantissa) - 1)));
    is_exact_ &= simd::AllTrue(tag, simd::Or(simd::Not(in_use), is_exact));
    has_word_products_ &=
        simd::AllTrue(tag, simd::Or(simd::Not(in_use), mantissa > splat<int32_t>(kSmallestWordMantissa - 1)));
    has_rounding_addends_ &= simd::AllTrue(
        tag, simd::Or(simd::Not(in_use), field(ShiftRight<19>(word), 0xF) == splat<int32_t>(Scale::kRounding)));
    const auto keeps_positive = rectify == splat<int32_t>(static_cast<int32_t>(Rectify::KeepPositive));
    const auto starts_above_zero = field(ShiftRight<19 + Scale::kAddendFractionBits>(word), 0xFF) != simd::Zero(tag);
    limits_words_below_ |= !simd::AllFalse(tag, simd::And(in_use, simd::And(keeps_positive, starts_above_zero)));

    simd::store_as(simd::IfThenElseZero(in_use, bias), &bias_[c]);
    simd::store_as(simd::IfThenElseZero(in_use, splat<int32_t>(kUnshiftedExponent) - exponent), &shift_[c]);
    simd::store_as(simd::IfThenElseZero(in_use, simd::IfThenZeroElse(keeps_positive, splat<int32_t>(-kShortLimit))),
                   &lowest_[c]);
    simd::store_as(simd::IfThenElseZero(in_use, mantissa), &mantissa_[c]);
    simd::store_as(simd::IfThenElseZero(in_use, ShiftLeft<kShortMantissaPoint>(field(ShiftRight<19>(word), 0xFFF))),
                   &addend_[c]);
  }
  highest_ = has_word_products_ ? kWordLimit : kShortLimit;
  if (has_word_products_) {
    for (int32_t& lowest : lowest_) lowest = std::max(lowest, -kWordLimit - 1);
  }
}

// Sums wrap at 32 bits, so that those which started from the biases are the words of the sums plus the biases.
void ShortStage::store(uint8_t* block_row, const TileSums& sums, bool has_biases) const {
  if (has_biases) {
    return has_word_products_ ? store_with<true, true>(block_row, sums) : store_with<false, true>(block_row, sums);
  }
  has_word_products_ ? store_with<true, false>(block_row, sums) : store_with<false, false>(block_row, sums);
}

template <bool kHasWordProducts, bool kHasBiases>
void ShortStage::store_with(uint8_t* block_row, const TileSums& sums) const {
  const auto codes_of = [&](size_t line, size_t c) {
    const auto sum = kHasBiases ? simd::load(&sums[line][c]) : simd::load(&sums[line][c]) + simd::load(&bias_[c]);
    const auto shifted = sum >> simd::load(&shift_[c]);
    const auto limited = simd::Min(simd::Max(shifted, simd::load(&lowest_[c])), simd::splat<int32_t>(highest_));
    const auto mantissa = simd::load(&mantissa_[c]), addend = simd::load(&addend_[c]);
    if constexpr (kHasWordProducts) {
      // The low word of each lane holds the limited sum, the high one its sign; the mantissa's high word is 0.
      auto odd = simd::Zero(simd::Tag<int32_t>());
      const auto sum = simd::ReorderWidenMulAccumulate(simd::Tag<int32_t>(), simd::bit_cast<int16_t>(limited),
                                                       simd::bit_cast<int16_t>(mantissa), addend, odd);
      return simd::ShiftRight<kShortMantissaPoint + Scale::kAddendFractionBits>(simd::RearrangeToOddPlusEven(sum, odd));
    } else {
      return simd::ShiftRight<kShortMantissaPoint + Scale::kAddendFractionBits>(limited * mantissa + addend);
    }
  };
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  // A line's 32 codes narrow together, with the same two saturations as one vector at a time, into one store.
  static_assert(simd::kLanes<int32_t> * 4 == kGroupColumns);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (size_t line = 0; line < kTileLines; ++line) {
    const __m256i low = _mm256_packs_epi32(codes_of(line, 0).raw, codes_of(line, 8).raw);
    const __m256i high = _mm256_packs_epi32(codes_of(line, 16).raw, codes_of(line, 24).raw);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block_row + line * kGroupColumns), bytes);
  }
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  // Two lines narrow together into one store. The packs work within 128-bit lanes, which leaves four channels of each
  // half of each line in each; the permutation gathers them.
  static_assert(simd::kLanes<int32_t> * 2 == kGroupColumns);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // Narrowed to words with saturation, the shifted sums of a line's two halves are limited to 16 bits in one
  // instruction, which leaves four channels of the first half and then the same four of the second in each 128-bit
  // lane; the lower limits and the addends, in 2048s, are narrowed alike. Each word then meets its mantissa beside its
  // addend, which meets 2048, and one multiply of pairs gives the product plus the addend in the channel's own lane.
  const auto narrowed = [](simd::Vector<int32_t> low, simd::Vector<int32_t> high) {
    return _mm512_packs_epi32(low.raw, high.raw);
  };
  constexpr size_t kHalf = kGroupColumns / 2;
  const auto store_lines = [&](auto line_pair_codes) {
    for (size_t line = 0; line < kTileLines; line += 2) {
      _mm512_storeu_si512(block_row + line * kGroupColumns, _mm512_permutexvar_epi32(order, line_pair_codes(line)));
    }
  };
  // The shifted sums of a line, narrowed and limited from below. The narrowing limits them to words; the lower limit of
  // a ReLU is only needed where its channel's codes start above 0, since the unsigned narrowing of the codes takes any
  // negative one to 0 as well. Each path narrows only the words that it reads, once for the tile.
  const auto store_limited = [&](auto line_pair_codes) {
    const auto with_limit = [&](auto limits_below) {
      const __m512i lowest = limits_below ? narrowed(simd::load(&lowest_[0]), simd::load(&lowest_[kHalf])) : __m512i{};
      const auto limited = [&](size_t line) {
        const auto shifted = [&](size_t c) {
          const auto sum = kHasBiases ? simd::load(&sums[line][c]) : simd::load(&sums[line][c]) + simd::load(&bias_[c]);
          return sum >> simd::load(&shift_[c]);
        };
        const __m512i words = narrowed(shifted(0), shifted(kHalf));
        return limits_below ? _mm512_max_epi16(words, lowest) : words;
      };
      store_lines([&](size_t line) { return line_pair_codes(line, limited); });
    };
    limits_words_below_ ? with_limit(std::true_type{}) : with_limit(std::false_type{});
  };
  if constexpr (kHasWordProducts) {
    // Where every addend is a whole code and a half, the product rounds at the point of the code: a rounding multiply
    // of words gives it, and the whole codes are then added.
    if (has_rounding_addends_) {
      const __m512i mantissas = narrowed(simd::load(&mantissa_[0]), simd::load(&mantissa_[kHalf]));
      const __m512i whole_codes =
          narrowed(simd::ShiftRight<kShortMantissaPoint + Scale::kAddendFractionBits>(simd::load(&addend_[0])),
                   simd::ShiftRight<kShortMantissaPoint + Scale::kAddendFractionBits>(simd::load(&addend_[kHalf])));
      return store_limited([&](size_t line, auto limited) {
        const auto codes = [&](size_t at) {
          return _mm512_add_epi16(_mm512_mulhrs_epi16(limited(at), mantissas), whole_codes);
        };
        return _mm512_packus_epi16(codes(line), codes(line + 1));
      });
    }
    const __m512i addends = narrowed(simd::ShiftRight<kShortMantissaPoint>(simd::load(&addend_[0])),
                                     simd::ShiftRight<kShortMantissaPoint>(simd::load(&addend_[kHalf])));
    const auto with_2048 = [&](size_t c) {
      return (simd::load(&mantissa_[c]) | simd::splat<int32_t>(1 << (16 + kShortMantissaPoint))).raw;
    };
    const __m512i low_mantissas = with_2048(0), high_mantissas = with_2048(kHalf);
    return store_limited([&](size_t line, auto limited) {
      constexpr int kPoint = kShortMantissaPoint + Scale::kAddendFractionBits;
      const auto codes = [&](size_t at) {
        const __m512i words = limited(at);
        const __m512i low = _mm512_madd_epi16(_mm512_unpacklo_epi16(words, addends), low_mantissas);
        const __m512i high = _mm512_madd_epi16(_mm512_unpackhi_epi16(words, addends), high_mantissas);
        return _mm512_packs_epi32(_mm512_srai_epi32(low, kPoint), _mm512_srai_epi32(high, kPoint));
      };
      return _mm512_packus_epi16(codes(line), codes(line + 1));
    });
  } else {
    store_lines([&](size_t line) {
      const auto codes = [&](size_t at) { return _mm512_packs_epi32(codes_of(at, 0).raw, codes_of(at, kHalf).raw); };
      return _mm512_packus_epi16(codes(line), codes(line + 1));
    });
  }
#else
  for (size_t c = 0; c < kGroupColumns; c += simd::kLanes<int32_t>) {
    for (size_t line = 0; line < kTileLines; ++line) {
      simd::store_as(codes_of(line, c), block_row + line * kGroupColumns + c);
    }
  }
#endif
}

WordStage::WordStage(const uint32_t* entry, EntryFormat format, int64_t largest_sum) {
  for (size_t c = 0; c < kGroupColumns; ++c) {
    const auto [scale, bias, has_limit] = read_channel(entry, format, c, true);
    // Shaped so, a sum stays within 32 bits, and the product of the mantissa with it is one signed multiply.
    is_exact_ &= !scale.negate && (scale.rectify == Rectify::None || scale.rectify == Rectify::KeepPositive) &&
                 scale.mantissa <= INT32_MAX && std::abs(int64_t{bias}) + largest_sum <= INT32_MAX;
    bias_[c] = bias;
    lowest_[c] = scale.rectify == Rectify::KeepPositive ? 0 : INT32_MIN;
    mantissa_[c] = scale.mantissa;
    shift_[c] = kLongProductPoint - scale.exponent;
    addend_[c] = scale.addend;
  }
}

size_t first_channel_short_of_its_word(const uint32_t* entry, size_t channels, int64_t largest_sum) {
  // At the least exponent the mantissa's last place is worth 2^-27 codes for each unit of the sum, and the word may
  // fall short by up to two of them: beyond 2^25 units that may pass half a code.
  constexpr uint32_t kLeadingOne = 1u << 11;
  constexpr int64_t kMostUnits = int64_t{1} << 25;
  for (size_t c = 0; c < std::min(channels, kGroupColumns); ++c) {
    const auto [scale, bias, has_limit] = read_channel(entry, EntryFormat::Words12, c, false);
    if (scale.exponent == 0 && scale.mantissa < kLeadingOne && std::abs(int64_t{bias}) + largest_sum > kMostUnits) {
      return c;
    }
  }
  return channels;
}

namespace {

// Stores pairs of neighbouring pixels, which share each channel's word, from the buffer's vectors that
// `buffer_at(pixel, c)` gives.
template <typename BufferAt>
HWY_INLINE void store_word_pairs(uint16_t* __restrict block_row, BufferAt buffer_at) {
  const simd::Rebind<uint32_t, simd::Tag<uint64_t>> pair_tag;
  for (size_t x = 0; x < 4; x += 2) {
    for (size_t c = 0; c < kGroupColumns; c += simd::kLanes<int64_t>) {
      const auto code = [&](size_t pixel) {
        return simd::clamp(simd::ShiftRight<Scale::kAddendFractionBits>(buffer_at(pixel, c)), 0, 0xFFFF);
      };
      const auto pairs = simd::bit_cast<uint64_t>(code(x) | simd::ShiftLeft<16>(code(x + 1)));
      simd::StoreU(simd::keep_low_bits(pair_tag, pairs), pair_tag,
                   reinterpret_cast<uint32_t*>(block_row + x * kGroupColumns + 2 * c));
    }
  }
}

}  // namespace

template <typename SumAt>
void WordStage::store_with(uint16_t* block_row, SumAt sum_at) const {
  store_word_pairs(block_row, [&](size_t pixel, size_t c) {
    const auto shaped = simd::Max(sum_at(pixel, c) + simd::load(&bias_[c]), simd::load(&lowest_[c]));
    const auto product =
        simd::MulEven(simd::bit_cast<int32_t>(shaped), simd::bit_cast<int32_t>(simd::load(&mantissa_[c])));
    return (product >> simd::load(&shift_[c])) + simd::load(&addend_[c]);
  });
}

void WordStage::store(uint16_t* block_row, const WideLines<4>& sums) const {
  store_with(block_row, [&](size_t pixel, size_t c) { return simd::load(&sums[pixel][c]); });
}

// The sum of a pixel is its low plane's and 256 times its high one's, less the low byte.
void WordStage::store_planes(uint16_t* block_row, const TileSums& planes) const {
  store_with(block_row, [&](size_t pixel, size_t c) {
    return simd::ShiftRight<8>(simd::load_as<int64_t>(&planes[2 * pixel][c]) +
                               simd::ShiftLeft<8>(simd::load_as<int64_t>(&planes[2 * pixel + 1][c])));
  });
}

void store_bytes(uint8_t* __restrict block_row, const WideLines<8>& buffer) {
  for (size_t x = 0; x < buffer.size(); ++x) {
    for (size_t c = 0; c < kGroupColumns; ++c) block_row[x * kGroupColumns + c] = code_of<uint8_t>(buffer[x][c]);
  }
}

void store_words(uint16_t* __restrict block_row, const WideLines<4>& buffer) {
  store_word_pairs(block_row, [&](size_t pixel, size_t c) { return simd::load(&buffer[pixel][c]); });
}

void store_planes(uint8_t* low_row, uint8_t* high_row, const WideLines<8>& buffer) {
  for (size_t x = 0; x < buffer.size(); ++x) {
    for (size_t c = 0; c < kGroupColumns; ++c) {
      const uint16_t code = code_of<uint16_t>(buffer[x][c]);
      const size_t place = (x / 4 * kGroupColumns + c) * 4 + x % 4;
      low_row[place] = static_cast<uint8_t>(code);
      high_row[place] = static_cast<uint8_t>(code >> 8);
    }
  }
}

}  // namespace kivra::matrix
