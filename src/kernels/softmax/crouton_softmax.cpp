// Three passes over a pixel: its largest code, the sum of the weights, and the weights over their sum.
#include "kernels/softmax/crouton_softmax.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kernels/simd_fixed_point.h"
#include "kernels/simd_pixels.h"
#include "kernels/softmax/exponent_quadratic.h"

namespace kivra {
namespace {

using Words = simd::Vector<uint32_t>;
constexpr simd::Tag<uint32_t> kWords;
constexpr size_t kLanes = simd::kLanes<uint32_t>;
constexpr auto word = simd::splat<uint32_t>;

// The codes of both pixels of an interleaved pair, alternately.
using Halves = simd::Vector<uint16_t>;
constexpr simd::Tag<uint16_t> kHalves;

// The Q15 weight of codes that lie `distances` below the largest.
HWY_INLINE Words weights_of(Words distances, const softmax_params& params) {
  const int shift = saturate_cast<int>(params.beta_shift);
  const Words exponent = distances * word(params.beta_mult);
  const Words halvings = simd::Min(simd::shift_right(exponent, shift), word(15));
  const Words in_q16 = shift < 16 ? simd::shift_left(exponent, 16 - shift) : simd::shift_right(exponent, shift - 16);
  const Words x = simd::AndNot(in_q16, word(0xFFFF));

  const auto quarter = simd::IndicesFromVec(kWords, simd::ShiftRight<14>(x));
  const auto pick = [&](const uint32_t* table) {
    return simd::TableLookupLanes(simd::LoadDup128(kWords, table), quarter);
  };
  // Each step halves, so this gives 2^(x - 1) in Q15.
  const auto horner = [&](Words value, const uint32_t* table) {
    return simd::ShiftRight<16>(value * x + simd::ShiftLeft<15>(pick(table)));
  };
  return simd::Min(horner(horner(pick(kExponentSquare), kExponentLinear), kExponentConstant), word(0x7FFF)) >> halvings;
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
// The four entries of an exponent table less `less`, entry s at bytes 2 s and 2 s + 1.
constexpr std::array<uint8_t, 16> bytes_of(const uint32_t (&table)[4], uint32_t less) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 4; ++i) {
    bytes[2 * i] = static_cast<uint8_t>((table[i] - less) & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>((table[i] - less) >> 8);
  }
  return bytes;
}
alignas(16) constexpr std::array<uint8_t, 16> kSquares = bytes_of(kExponentSquare, 0);
alignas(16) constexpr std::array<uint8_t, 16> kLinearLessOne = bytes_of(kExponentLinear, 1);
alignas(16) constexpr std::array<uint8_t, 16> kConstantLessOne = bytes_of(kExponentConstant, 1);

#else
// The four entries of an exponent table, times `times` less `less`, entry s with its low byte at s and its high byte
// at s ^ 8.
constexpr std::array<uint8_t, 16> bytes_of(const uint32_t (&table)[4], uint32_t times, uint32_t less) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>((times * table[i] - less) & 0xFF);
    bytes[i ^ 8] = static_cast<uint8_t>((times * table[i] - less) >> 8);
  }
  return bytes;
}
alignas(16) constexpr std::array<uint8_t, 16> kTwiceSquares = bytes_of(kExponentSquare, 2, 0);
alignas(16) constexpr std::array<uint8_t, 16> kLinearLessOne = bytes_of(kExponentLinear, 1, 1);
alignas(16) constexpr std::array<uint8_t, 16> kConstantLessOne = bytes_of(kExponentConstant, 1, 1);
// 2^(15 - h) for h of 0 to 15, laid out alike: below 8 the high byte is the low byte of 2^(15 - (h + 8)), and from 8 up
// it is 0, as entry h - 8 is.
alignas(16) constexpr uint8_t kLowPowers[16] = {0, 0, 0, 0, 0, 0, 0, 0, 128, 64, 32, 16, 8, 4, 2, 1};

#endif

// The same weights for 16-bit lanes, when beta's factor has 16 bits: every step is then exact in 16 bits. The
// product with the factor comes as its two halves, the entries of the quadratic for each lane are looked up by bytes,
// and the halvings become a high product with 2^(15 - halvings) where lanes cannot shift by counts of their own.
class HalfWordWeights {
 public:
  static bool serves(const softmax_params& params) { return params.beta_mult <= 0xFFFF && params.beta_shift < 32; }

  explicit HalfWordWeights(const softmax_params& params)
      : factor_(half(params.beta_mult)), shift_(static_cast<int>(params.beta_shift)) {
#if !(HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3)
    // With a shift of 16 or more, the fraction is bits 16 to 31 of the product with factor * 2^(32 - shift), whose
    // halves both have 16 bits.
    if (shifts_a_half()) {
      const uint32_t shifted = params.beta_mult << (32 - shift_);
      shifted_high_ = half(static_cast<uint16_t>(shifted >> 16));
      shifted_low_ = half(static_cast<uint16_t>(shifted));
    }
#endif
  }

  // Whether the shift takes 16 bits or more, which decides where the fraction lies. The loops choose once.
  bool shifts_a_half() const { return shift_ >= 16; }

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  // A Horner step (v x + t 2^15) >> 16 is the high half of v x plus half of t and of the top bit of the low half,
  // which an averaging add of t - 1 gives.
  template <bool kShiftsAHalf>
  HWY_INLINE Halves operator()(Halves distances) const {
    const FractionAndHalvings parts = fraction_and_halvings<kShiftsAHalf>(distances);
    const Halves x = parts.x;
    const Halves quarter = simd::ShiftRight<14>(x) * half(0x0202) + first_byte_;
    const auto pick = [&](Halves table) { return simd::BitCast(kHalves, simd::TableLookupBytes(table, quarter)); };
    const auto horner = [&](Halves value, Halves table_less_one) {
      const Halves carry = simd::ShiftRight<15>(simd::Mul(value, x));
      return simd::MulHigh(value, x) + simd::AverageRound(pick(table_less_one), carry);
    };
    const Halves power = simd::Min(horner(horner(pick(squares_), linear_less_one_), constant_less_one_), most_);
    return simd::Shr(power, parts.halvings);
  }
#else
  // A Horner step (v x + t 2^15) >> 16, for v below 2^15, is half of ((2 v x) >> 16) + t, which an averaging add of
  // t - 1 gives without losing its carry.
  template <bool kShiftsAHalf>
  HWY_INLINE Halves operator()(Halves distances) const {
    Halves x, halvings;
    if constexpr (kShiftsAHalf) {
      x = simd::Not(simd::Mul(distances, shifted_high_) + simd::MulHigh(distances, shifted_low_));
      halvings = simd::Min(simd::ShiftRightSame(simd::MulHigh(distances, factor_), shift_ - 16), fifteen_);
    } else {
      const FractionAndHalvings parts = fraction_and_halvings<false>(distances);
      x = parts.x;
      halvings = parts.halvings;
    }
    const Halves quarter = entries(simd::ShiftRight<14>(x));
    const auto horner = [&](Halves twice_value, Halves table_less_one) {
      return simd::AverageRound(simd::MulHigh(twice_value, x), pick(table_less_one, quarter));
    };
    const Halves first = horner(pick(twice_squares_, quarter), linear_less_one_);
    const Halves power = horner(first + first, constant_less_one_);
    // p >> h is (2 p 2^(15 - h)) >> 16. Where p passes 0x7FFF, the saturated 0xFFFF gives the 2^(15 - h) - 1 that
    // twice 0x7FFF would.
    return simd::MulHigh(simd::SaturatedAdd(power, power), pick(low_powers_, entries(halvings)));
  }
#endif

 private:
  static constexpr simd::Tag<uint8_t> kBytes{};
  static constexpr auto half = simd::splat<uint16_t>;
  static Halves table(const uint8_t* bytes) { return simd::BitCast(kHalves, simd::LoadDup128(kBytes, bytes)); }

  struct FractionAndHalvings {
    Halves x, halvings;
  };

  // The fraction of the halvings, complemented, and how many whole halvings there are, at most 15.
  template <bool kShiftsAHalf>
  HWY_INLINE FractionAndHalvings fraction_and_halvings(Halves distances) const {
    const Halves low = simd::Mul(distances, factor_), high = simd::MulHigh(distances, factor_);
    // Shifts by 16 - n go in two steps, so that no count reaches the width of a lane.
    const auto up_by_16_less = [](Halves v, int n) { return simd::ShiftLeft<1>(simd::ShiftLeftSame(v, 15 - n)); };
    Halves in_q16, halvings;
    if constexpr (kShiftsAHalf) {
      const int k = shift_ - 16;
      in_q16 = simd::ShiftRightSame(low, k) | up_by_16_less(high, k);
      halvings = simd::Min(simd::ShiftRightSame(high, k), fifteen_);
    } else {
      const Halves above = simd::VecFromMask(kHalves, simd::ShiftRightSame(high, shift_) != simd::Zero(kHalves));
      in_q16 = up_by_16_less(low, shift_);
      const Halves whole = up_by_16_less(high, shift_) | simd::ShiftRightSame(low, shift_);
      halvings = simd::Min(whole | above, fifteen_);
    }
    return {simd::Not(in_q16), halvings};
  }

  Halves factor_;
  int shift_;
  // Held here, so that the loops that use them read them from memory rather than make them again.
  Halves fifteen_ = half(15);

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  Halves first_byte_ = half(0x0100), most_ = half(0x7FFF);
  Halves squares_ = table(kSquares.data()), linear_less_one_ = table(kLinearLessOne.data()),
         constant_less_one_ = table(kConstantLessOne.data());
#else
  // Entry e of a table has its low byte at e and its high byte at e ^ 8, so that a lane holding an entry below 16 finds
  // both by the indices e | (e ^ 8) << 8.
  HWY_INLINE Halves entries(Halves e) const { return simd::Mul(e, byte_copies_) ^ high_entry_; }
  static HWY_INLINE Halves pick(Halves table, Halves indices) {
    return simd::BitCast(kHalves, simd::TableLookupBytes(table, indices));
  }

  // Read from memory, so that copying the low byte stays one product rather than a shift and an or.
  alignas(16) static constexpr uint16_t kByteCopies[8] = {0x0101, 0x0101, 0x0101, 0x0101,
                                                          0x0101, 0x0101, 0x0101, 0x0101};
  Halves shifted_high_ = half(0), shifted_low_ = half(0), high_entry_ = half(0x0800);
  Halves byte_copies_ = simd::LoadDup128(kHalves, kByteCopies);
  Halves twice_squares_ = table(kTwiceSquares.data()), linear_less_one_ = table(kLinearLessOne.data()),
         constant_less_one_ = table(kConstantLessOne.data()), low_powers_ = table(kLowPowers);
#endif
};

// 1 / value is about fraction / 2^(32 + shift).
struct Reciprocal {
  uint32_t fraction;
  int shift;

  // The value limited to [0, 0xFFFF]. A test that seldom holds keeps the steps in scalar registers, where a minimum
  // and maximum would move every estimate through vector ones and back.
  static int64_t within_16_bits(int64_t value) {
    if (static_cast<uint64_t>(value) > 0xFFFF) return value < 0 ? 0 : 0xFFFF;
    return value;
  }

  // Five Newton steps, which approach from below.
  static Reciprocal of(uint64_t wide_value) {
    const auto value = saturate_cast<uint32_t>(wide_value);
    const int shift = 15 - std::countl_zero(value);
    const int64_t one = shift_left(int64_t{0x10000}, shift);
    int64_t estimate = 0x8000;
    const auto steps = [&](auto scale) {
      for (int step = 0; step < 5; ++step) {
        const int64_t error = one - (value * estimate >> 16);
        estimate = within_16_bits(estimate + scale(error * estimate >> 16));
      }
    };
    // The usual sums need no more than a plain shift.
    if (shift >= 0) {
      steps([shift](int64_t v) { return v >> shift; });
    } else {
      steps([shift](int64_t v) { return shift_right(v, shift); });
    }
    return {static_cast<uint32_t>(estimate), shift};
  }
};

// Any shift, to the left if it is negative.
HWY_INLINE Words scale_down(Words values, int shift) {
  return shift >= 0 ? simd::shift_right(values, shift) : simd::saturating_shift_left(values, -shift);
}

int out_shift_of(const softmax_params& params) { return static_cast<int>(std::min(params.out_shift, 255u)); }

// These answer the function from weights to output codes.
auto normalizer(uint8_t, uint32_t sum, size_t depth, const softmax_params& params) {
  // With a fine step and a sum that has bits to spare, the step's shift is spent on precision.
  const int out_shift = out_shift_of(params);
  const bool is_fine = out_shift > 19 && depth <= 4096;
  const uint64_t step = is_fine ? uint64_t{shift_right(params.out_mult, out_shift - 16)} << 8 : params.out_mult;
  const Reciprocal reciprocal = Reciprocal::of(sum * step >> 16);
  const int shift = std::min(reciprocal.shift + (is_fine ? 7 : 31 - out_shift), 15);
  return [=](Words weights) {
    const Words halves = scale_down(simd::ShiftRight<16>(weights * word(reciprocal.fraction)), shift);
    return simd::rounding_shift_right(halves, 1);
  };
}

// 16-bit codes are weight * fraction >> shift.
struct Scale16 {
  uint32_t fraction;
  int shift;

  static Scale16 of(uint32_t sum, const softmax_params& params) {
    const Reciprocal reciprocal = Reciprocal::of(uint64_t{sum} * params.out_mult >> 16);
    return {reciprocal.fraction, reciprocal.shift + 48 - out_shift_of(params)};
  }

  Words operator()(Words weights) const { return scale_down(weights * word(fraction), shift); }
};

auto normalizer(uint16_t, uint32_t sum, size_t, const softmax_params& params) { return Scale16::of(sum, params); }

// How a depth block of a pixel takes part: not at all, with every channel, or with the channels its mask keeps.
// Words with bytes that differ, so that filling a few of them takes a few stores rather than a call.
enum class Block : uint32_t { kOut = 1, kWhole, kInPart };

// Room for a pixel's codes, then its weights, and the lanes that take part: on the stack for the usual depths.
class PixelWords {
 public:
  explicit PixelWords(size_t depth) : vectors_(ceil_div(depth, kLanes)), chunks_(ceil_div(depth, kChunkChannels)) {
    if (vectors_ * kLanes > kOnStack) words_.resize(2 * vectors_ * kLanes);
    if (chunks_ > kOnStack / kLanes) blocks_.resize(chunks_);
  }

  size_t vectors() const { return vectors_; }
  // A vector's words start at vector * kLanes.
  uint32_t* values() { return first(); }
  uint32_t* lanes() { return first() + vectors_ * kLanes; }
  Block* blocks() { return blocks_.empty() ? on_stack_blocks_ : blocks_.data(); }

 private:
  static constexpr size_t kOnStack = 1024;
  uint32_t* first() { return words_.empty() ? on_stack_ : words_.data(); }

  size_t vectors_, chunks_;
  alignas(HWY_MAX_BYTES) uint32_t on_stack_[2 * kOnStack];
  Block on_stack_blocks_[kOnStack / kLanes];
  std::vector<uint32_t> words_;
  std::vector<Block> blocks_;
};

// `selection.blocks(blocks)` says how each depth block takes part, and `selection.kept(channel)` has all ones in the
// lanes of the vector at that channel of a block kept in part that count. Each code is read once and each weight
// computed once; the weights wait in `PixelWords` for their sum.
template <typename Code, typename Selection>
void softmax_pixel(CroutonPixel<Code> out, CroutonPixel<Code> in, size_t depth, const softmax_params params,
                   const Selection& selection) {
  PixelWords row(depth);
  Block* const blocks = row.blocks();
  selection.blocks(blocks, ceil_div(depth, kChunkChannels));
  const auto block_of = [&](size_t vector) { return blocks[vector * kLanes / kChunkChannels]; };
  // Held apart from `row`, since stores through vectors could otherwise be taken to change where its words lie.
  const size_t vectors = row.vectors();
  uint32_t* const values = row.values();
  uint32_t* const kept_lanes = row.lanes();

  const Words flip = word(params.reversed ? static_cast<uint32_t>(Code(~Code{0})) : 0);
  Words largest = word(0);
  for (size_t vector = 0; vector < vectors; ++vector) {
    const Block block = block_of(vector);
    if (block == Block::kOut) continue;
    const size_t channel = vector * kLanes;
    const Words inside = simd::VecFromMask(kWords, simd::FirstN(kWords, std::min(depth - channel, kLanes)));
    const Words lanes = block == Block::kWhole ? inside : inside & selection.kept(channel);
    const Words codes = (simd::load_channels<uint32_t>(in, channel) ^ flip) & lanes;
    simd::store_as(codes, values + vector * kLanes);
    simd::store_as(lanes, kept_lanes + vector * kLanes);
    largest = simd::Max(largest, codes);
  }
  largest = simd::MaxOfLanes(kWords, largest);

  Words sums = word(0);
  for (size_t vector = 0; vector < vectors; ++vector) {
    if (block_of(vector) == Block::kOut) continue;
    const Words codes = simd::load(values + vector * kLanes);
    const Words weights = weights_of(largest - codes, params) & simd::load(kept_lanes + vector * kLanes);
    simd::store_as(weights, values + vector * kLanes);
    sums += weights;
  }

  const auto to_codes = normalizer(Code{}, simd::wrapping_sum(sums), depth, params);
  const size_t end = round_up(depth, kChunkChannels);
  for (size_t channel = 0; channel < end; channel += kLanes) {
    const size_t vector = channel / kLanes;
    const bool counts = channel < depth && block_of(vector) != Block::kOut;
    simd::store_channels(counts ? to_codes(simd::load(values + vector * kLanes)) : word(0), out, channel);
  }
}

// Both pixels of an interleaved pair at once, `out` and `in` being the even ones of theirs: a vector holds eight
// channels of each, alternately, so that every store replaces whole words. The two pixels share the blocks of their
// selection; `kept_pairs(chunk)` has the mask's words of both for a block kept in part. `row` is room for the pair.
template <typename KeptPairs>
void softmax_pair(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth, const softmax_params& params,
                  const HalfWordWeights& weights_of_pair, const Block* blocks, PixelWords& row,
                  const KeptPairs& kept_pairs) {
  constexpr size_t kChunkVectors = kChunkChannels / kLanes;
  const size_t chunks = ceil_div(depth, kChunkChannels);
  // Held apart from `row`, since stores through vectors could otherwise be taken to change where its words lie.
  uint16_t* const values = reinterpret_cast<uint16_t*>(row.values());
  uint16_t* const kept_lanes = reinterpret_cast<uint16_t*>(row.lanes());
  const auto pair_words = [](CroutonPixel<uint16_t> pixel, size_t chunk) {
    return reinterpret_cast<uint16_t*>(simd::detail::shared_words(pixel, chunk * kChunkChannels));
  };
  // Calls visit(vector, channel) for each vector of a chunk that holds channels.
  const auto for_each_vector = [&](size_t chunk, auto visit) {
    const size_t first = chunk * kChunkChannels;
    const size_t count = std::min(kChunkVectors, ceil_div(depth - first, kLanes));
    for (size_t i = 0; i < count; ++i) visit(first / kLanes + i, first + i * kLanes);
  };
  const auto at = [](uint16_t* words, size_t vector) { return words + 2 * kLanes * vector; };

  const Halves flip = simd::Set(kHalves, params.reversed ? uint16_t{0xFFFF} : uint16_t{0});
  Halves largest = simd::Zero(kHalves);
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    const Block block = blocks[chunk];
    if (block == Block::kOut) continue;
    const uint16_t* const from = pair_words(in, chunk);
    const uint16_t* const kept = block == Block::kInPart ? kept_pairs(chunk) : nullptr;
    for_each_vector(chunk, [&](size_t vector, size_t channel) {
      const size_t offset = 2 * (channel % kChunkChannels);
      Halves lanes = channel + kLanes <= depth
                         ? simd::Set(kHalves, 0xFFFF)
                         : simd::VecFromMask(kHalves, simd::FirstN(kHalves, 2 * (depth - channel)));
      if (block == Block::kInPart) {
        lanes = kept == nullptr
                    ? simd::Zero(kHalves)
                    : lanes & simd::VecFromMask(kHalves, simd::LoadU(kHalves, kept + offset) != simd::Zero(kHalves));
      }
      const Halves codes = (simd::LoadU(kHalves, from + offset) ^ flip) & lanes;
      simd::StoreU(codes, kHalves, at(values, vector));
      simd::StoreU(lanes, kHalves, at(kept_lanes, vector));
      largest = simd::Max(largest, codes);
    });
  }
  const Words largest_words = simd::BitCast(kWords, largest);
  const uint32_t even_largest = simd::GetLane(simd::MaxOfLanes(kWords, largest_words & word(0xFFFF)));
  const uint32_t odd_largest = simd::GetLane(simd::MaxOfLanes(kWords, simd::ShiftRight<16>(largest_words)));
  const Halves top = simd::BitCast(kHalves, word(even_largest | odd_largest << 16));

  // Both sums together, and the odd pixel's alone: the even one's follows, modulo 2^32 as each sum is.
  Words sums = word(0), odd_sums = word(0);
  const auto weigh = [&]<bool kShiftsAHalf>() {
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      const Block block = blocks[chunk];
      if (block == Block::kOut) continue;
      for_each_vector(chunk, [&](size_t vector, size_t) {
        const Halves codes = simd::LoadU(kHalves, at(values, vector));
        const Halves lanes = simd::LoadU(kHalves, at(kept_lanes, vector));
        // A vector of a block kept in part may keep nothing, and then all its weights are 0.
        if (block == Block::kInPart && simd::AllFalse(kHalves, simd::MaskFromVec(lanes))) {
          simd::StoreU(lanes, kHalves, at(values, vector));
          return;
        }
        const Halves weights = weights_of_pair.template operator()<kShiftsAHalf>(top - codes) & lanes;
        simd::StoreU(weights, kHalves, at(values, vector));
        sums += simd::BitCast(kWords, weights);
        odd_sums += simd::ShiftRight<16>(simd::BitCast(kWords, weights));
      });
    }
  };
  if (weights_of_pair.shifts_a_half()) {
    weigh.template operator()<true>();
  } else {
    weigh.template operator()<false>();
  }
  const uint32_t odd_sum = simd::wrapping_sum(odd_sums);
  const uint32_t even_sum = simd::wrapping_sum(sums) - (odd_sum << 16);

  const Scale16 even = Scale16::of(even_sum, params), odd = Scale16::of(odd_sum, params);
  // Weights have 15 bits, so a shift of 16 or more is a high product and no code saturates. A pixel whose high
  // products would shift by a whole lane or more has codes of 0, which a fraction of 0 gives as well; so the counts
  // that the loop uses stay below the width of a lane.
  const bool is_high_product = even.shift >= 16 && odd.shift >= 16;
  const auto high_count = [](const Scale16& scale) { return scale.shift < 32 ? scale.shift - 16 : 0; };
  const auto high_fraction = [](const Scale16& scale) {
    return static_cast<uint16_t>(scale.shift < 32 ? scale.fraction : 0);
  };
  const int even_count = high_count(even), odd_count = high_count(odd);
  const Halves fractions = simd::alternate<uint16_t>(high_fraction(even), high_fraction(odd));
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  const Halves counts = simd::alternate<uint16_t>(static_cast<uint16_t>(even_count), static_cast<uint16_t>(odd_count));
#endif
  const auto to_codes = [&](Halves weights) {
    if (is_high_product) {
      const Halves high = simd::MulHigh(weights, fractions);
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
      return simd::Shr(high, counts);
#else
      return simd::OddEven(simd::ShiftRightSame(high, odd_count), simd::ShiftRightSame(high, even_count));
#endif
    }
    const Words pairs = simd::BitCast(kWords, weights);
    const auto code = [](Words v) { return simd::Min(v, word(0xFFFF)); };
    return simd::BitCast(
        kHalves, code(even(pairs & word(0xFFFF))) | simd::ShiftLeft<16>(code(odd(simd::ShiftRight<16>(pairs)))));
  };
  // Every vector of each chunk is written, those past the depth with zeros.
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    uint16_t* const to = pair_words(out, chunk);
    const size_t first = chunk * kChunkChannels;
    const size_t count = blocks[chunk] == Block::kOut ? 0 : std::min(kChunkVectors, ceil_div(depth - first, kLanes));
    const auto write = [&](size_t i, Halves codes) { simd::StoreU(codes, kHalves, to + 2 * kLanes * i); };
    const auto weights = [&](size_t i) { return simd::LoadU(kHalves, at(values, first / kLanes + i)); };
    // Most chunks are written whole, or left out whole.
    if (count == kChunkVectors) {
      for (size_t i = 0; i < kChunkVectors; ++i) write(i, to_codes(weights(i)));
    } else if (count == 0) {
      for (size_t i = 0; i < kChunkVectors; ++i) write(i, simd::Zero(kHalves));
    } else {
      for (size_t i = 0; i < kChunkVectors; ++i) write(i, i < count ? to_codes(weights(i)) : simd::Zero(kHalves));
    }
  }
}

// Interleaved pairs that share a selection, the first at `out` and `in`: pair p lies p * kInterleavedPairBytes further
// into the same blocks, and so do its words of the mask. The blocks of the selection are found once for all of them.
template <typename Selection>
void softmax_pairs(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t pairs, size_t depth,
                   const softmax_params params, const Selection& selection) {
  const HalfWordWeights weights_of_pair(params);
  PixelWords row(depth);
  Block* const blocks = row.blocks();
  selection.blocks(blocks, ceil_div(depth, kChunkChannels));
  for (size_t pair = 0; pair < pairs; ++pair) {
    const size_t offset = pair * kInterleavedPairBytes;
    softmax_pair({out.blocks, out.offset + offset}, {in.blocks, in.offset + offset}, depth, params, weights_of_pair,
                 blocks, row, [&](size_t chunk) {
                   const uint16_t* const kept = selection.kept_pairs(chunk);
                   return kept == nullptr ? nullptr : kept + offset / sizeof(uint16_t);
                 });
  }
}

// The odd pixel of the pair whose even pixel this is.
template <typename Code>
CroutonPixel<Code> odd_partner(CroutonPixel<Code> pixel) {
  return {pixel.blocks, pixel.offset + sizeof(Code)};
}

struct AllChannels {
  static void blocks(Block* blocks, size_t chunks) { std::fill_n(blocks, chunks, Block::kWhole); }
  static Words kept(size_t) { return word(~0u); }
  static const uint16_t* kept_pairs(size_t) { return nullptr; }
};

// The pair (first, last) in a slot of a list of runs, which starts `list` pairs into the row.
const uint16_t* mask_run(CroutonPixel<uint16_t> runs, size_t list, size_t slot) {
  return runs.chunk(slot / kChunkChannels) + 2 * (list + slot % kChunkChannels);
}

// Where each list starts in the row, in pairs.
constexpr size_t kKeptInPart = 0;
constexpr size_t kKeptWhole = kChunkChannels;

// The lists are only ever compared with the number of a block, so nothing that they hold can become an address.
template <typename Code>
class MaskedChannels {
 public:
  MaskedChannels(const SoftmaxMask<Code>& mask, size_t depth) : mask_(mask), slots_(most_mask_runs(depth)) {
    if (mask_.compact_chunks != 0) skipped_ = run(kKeptInPart, 0)[0];
  }

  // Each list is walked once. A block in both lists is kept in part.
  void blocks(Block* blocks, size_t chunks) const {
    std::fill_n(blocks, chunks, Block::kOut);
    mark(kKeptWhole, Block::kWhole, blocks, chunks);
    mark(kKeptInPart, Block::kInPart, blocks, chunks);
  }

  Words kept(size_t channel) const {
    const size_t chunk = channel / kChunkChannels;
    if (mask_.compact_chunks != 0 && chunk - skipped_ >= mask_.compact_chunks) return word(0);
    const Words kept = simd::load_channels<uint32_t>(mask_.kept, channel - skipped_ * kChunkChannels);
    return simd::VecFromMask(kWords, kept != word(0));
  }

  // The words of both pixels' mask for a chunk, or nothing where a compact mask has none.
  const uint16_t* kept_pairs(size_t chunk) const {
    if (mask_.compact_chunks != 0 && chunk - skipped_ >= mask_.compact_chunks) return nullptr;
    return reinterpret_cast<const uint16_t*>(
        simd::detail::shared_words(mask_.kept, (chunk - skipped_) * kChunkChannels));
  }

 private:
  const uint16_t* run(size_t list, size_t slot) const { return mask_run(mask_.runs, list, slot); }

  void mark(size_t list, Block block, Block* blocks, size_t chunks) const {
    if (chunks == 0) return;
    for (size_t slot = 0; slot < slots_; ++slot) {
      const uint16_t* bounds = run(list, slot);
      if (bounds[0] > bounds[1]) return;
      const size_t last = std::min<size_t>(bounds[1], chunks - 1);
      for (size_t chunk = bounds[0]; chunk <= last; ++chunk) blocks[chunk] = block;
    }
  }

  SoftmaxMask<Code> mask_;
  size_t slots_;
  size_t skipped_ = 0;
};

}  // namespace

bool same_mask_lists(CroutonPixel<uint16_t> runs, CroutonPixel<uint16_t> other_runs, size_t depth) {
  for (const size_t list : {kKeptInPart, kKeptWhole}) {
    for (size_t slot = 0; slot < most_mask_runs(depth); ++slot) {
      if (std::memcmp(mask_run(runs, list, slot), mask_run(other_runs, list, slot), 2 * sizeof(uint16_t)) != 0) {
        return false;
      }
    }
  }
  return true;
}

void softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                              const softmax_params& params) {
  softmax_pixel(out, in, depth, params, AllChannels{});
}

void softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                              const softmax_params& params) {
  softmax_pixel(out, in, depth, params, AllChannels{});
}

void softmax_h_approx_crouton_pair(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                   const softmax_params& params) {
  if (HalfWordWeights::serves(params)) return softmax_pairs(out, in, 1, depth, params, AllChannels{});
  softmax_pixel(out, in, depth, params, AllChannels{});
  softmax_pixel(odd_partner(out), odd_partner(in), depth, params, AllChannels{});
}

void masked_softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                                     const SoftmaxMask<uint8_t>& mask, const softmax_params& params) {
  softmax_pixel(out, in, depth, params, MaskedChannels(mask, depth));
}

void masked_softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                     const SoftmaxMask<uint16_t>& mask, const softmax_params& params) {
  softmax_pixel(out, in, depth, params, MaskedChannels(mask, depth));
}

void masked_softmax_h_approx_crouton_pair(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                          const SoftmaxMask<uint16_t>& mask, const softmax_params& params) {
  masked_softmax_h_approx_crouton_pairs(out, in, 1, depth, mask, params);
}

void masked_softmax_h_approx_crouton_pairs(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t pairs,
                                           size_t depth, const SoftmaxMask<uint16_t>& mask,
                                           const softmax_params& params) {
  if (HalfWordWeights::serves(params)) return softmax_pairs(out, in, pairs, depth, params, MaskedChannels(mask, depth));
  for (size_t pair = 0; pair < pairs; ++pair) {
    const auto further = [&](auto pixel) {
      return decltype(pixel){pixel.blocks, pixel.offset + pair * kInterleavedPairBytes};
    };
    SoftmaxMask<uint16_t> even = mask;
    even.kept = further(mask.kept);
    softmax_pixel(further(out), further(in), depth, params, MaskedChannels(even, depth));
    SoftmaxMask<uint16_t> odd = even;
    odd.kept = odd_partner(even.kept);
    softmax_pixel(odd_partner(further(out)), odd_partner(further(in)), depth, params, MaskedChannels(odd, depth));
  }
}

}  // namespace kivra
