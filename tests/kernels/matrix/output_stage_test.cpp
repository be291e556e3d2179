#include "kernels/matrix/output_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kivra::matrix {
namespace {

// The 32-bit stage of 8-bit outputs gives the codes of the general 64-bit one, across exponents, mantissas and
// addends, with and without a ReLU, for sums that land inside the range and beyond both of its ends; with mantissas
// from 32, and from 256, whose products it takes from words, and from 128 between; with any addends, and with addends
// that all round, a whole code and a half. So it does for sums that started from its biases, as 32-bit words, and
// where every ReLU starts its codes at 0, so that the stage need not limit its sums from below.
TEST(OutputStage, TheShortStageGivesTheCodesOfTheFullOne) {
  struct Case {
    uint32_t smallest_mantissa;
    bool rounds;
    bool relu_from_zero;
  };
  for (const auto& [smallest_mantissa, rounds, relu_from_zero] : {Case{32, false, false},
                                                                  {128, false, false},
                                                                  {256, false, false},
                                                                  {32, true, false},
                                                                  {256, true, false},
                                                                  {256, false, true},
                                                                  {256, true, true}}) {
    std::array<uint32_t, kEntryWords> entry{};
    for (size_t c = 0; c < kGroupColumns; ++c) {
      const bool is_relu = c % 3 == 0;
      const uint32_t addend = is_relu && relu_from_zero ? c % 16 : c * 389 % 4096;
      const Scale scale{.mantissa = static_cast<uint32_t>(smallest_mantissa + c * 127 % (4096 - smallest_mantissa)),
                        .exponent = static_cast<int>(8 + c % 13),
                        .addend = rounds ? (addend & ~0xFu) | Scale::kRounding : addend,
                        .rectify = is_relu ? Rectify::KeepPositive : Rectify::None};
      entry[c] = pack_scale12(scale);
      entry[kGroupColumns + c] = static_cast<uint32_t>((static_cast<int32_t>(c) - 16) * 40503);
    }
    constexpr int64_t kLargestSum = int64_t{1} << 30;
    const ShortStage short_stage(entry.data(), kGroupColumns, kLargestSum);
    ASSERT_TRUE(short_stage.is_exact());
    const Stage stage(entry.data(), EntryFormat::Words12, StageMode::Plain, false);

    const int32_t sums[] = {0,       1,          -1,        77,         -300,    4096,    -65536,
                            1 << 20, -(1 << 22), 123456789, -987654321, 1 << 30, 32767,   -32769,
                            1 << 15, -(1 << 15), 262143,    -262145,    8388607, -8388609};
    TileSums tile, biased;
    for (size_t first = 0; first < std::size(sums); ++first) {
      WideLines<kTileLines> wide, buffer{};
      for (size_t line = 0; line < kTileLines; ++line) {
        for (size_t c = 0; c < kGroupColumns; ++c) {
          const int32_t sum = sums[(first + line + c) % std::size(sums)] >> c % 11;
          tile[line][c] = sum;
          wide[line][c] = sum;
          biased[line][c] = static_cast<int32_t>(static_cast<uint32_t>(sum) + entry[kGroupColumns + c]);
        }
      }
      std::array<uint8_t, kTileLines * kGroupColumns> short_codes{}, biased_codes{}, codes{};
      short_stage.store(short_codes.data(), tile);
      short_stage.store(biased_codes.data(), biased, true);
      stage.apply(buffer, wide);
      store_bytes(codes.data(), buffer);
      const std::string name = "mantissas from " + std::to_string(smallest_mantissa) + ", rounds " +
                               std::to_string(rounds) + ", ReLU from 0 " + std::to_string(relu_from_zero) +
                               ", from sum " + std::to_string(first);
      EXPECT_EQ(short_codes, codes) << name;
      EXPECT_EQ(biased_codes, codes) << name;
    }
  }
}

// The 16-bit stage of 16-bit activations gives the codes of the general one, for words of every format and exponent,
// with and without a ReLU, for sums of both signs up to the bound it is given; it declines negation, other
// rectifications and biases that would carry a sum beyond 32 bits.
TEST(OutputStage, TheWordStageGivesTheCodesOfTheFullOne) {
  constexpr int64_t kLargestSum = (int64_t{1} << 30) - 1;
  const auto scale_of_channel = [](size_t c) {
    return Scale{.mantissa = static_cast<uint32_t>((c * 130651 + 977) % (1 << 22)),
                 .exponent = static_cast<int>(c % 32),
                 .addend = static_cast<uint32_t>(c * 38923 % (1 << 20)),
                 .rectify = c % 3 == 0 ? Rectify::KeepPositive : Rectify::None};
  };
  for (const EntryFormat format : {EntryFormat::Words12, EntryFormat::Words20, EntryFormat::EvenOddPairs}) {
    std::array<uint32_t, kPairedEntryWords> entry{};
    for (size_t c = 0; c < kGroupColumns; ++c) {
      const Scale scale = scale_of_channel(c);
      const auto bias = static_cast<uint32_t>((static_cast<int32_t>(c) - 16) * 40503);
      if (format == EntryFormat::EvenOddPairs) {
        const ScalePair pair = pack_scale22(scale);
        const size_t at = pair_in_entry(format, c);
        entry[at] = pair.low;
        entry[at + 1] = pair.high;
        entry[at + kGroupColumns] = bias;
      } else {
        entry[c] = format == EntryFormat::Words12 ? pack_scale12(scale) : pack_scale20(scale);
        entry[kGroupColumns + c] = bias;
      }
    }
    const WordStage word_stage(entry.data(), format, kLargestSum);
    ASSERT_TRUE(word_stage.is_exact());
    const Stage stage(entry.data(), format, StageMode::Plain, true);

    const int64_t sums[] = {0, 1, -1, 77, -300, 65535, -65536, 1 << 20, -(1 << 22), 123456789, -987654321, kLargestSum};
    for (size_t first = 0; first < std::size(sums); ++first) {
      WideLines<4> wide, buffer{};
      for (size_t pixel = 0; pixel < 4; ++pixel) {
        for (size_t c = 0; c < kGroupColumns; ++c)
          wide[pixel][c] = sums[(first + pixel + c) % std::size(sums)] >> c % 7;
      }
      std::array<uint16_t, 4 * kGroupColumns> word_codes{}, codes{};
      word_stage.store(word_codes.data(), wide);
      stage.apply(buffer, wide);
      store_words(codes.data(), buffer);
      EXPECT_EQ(word_codes, codes) << "format " << static_cast<int>(format) << ", from sum " << first;
    }
  }

  const auto declines = [&](Scale scale, int64_t largest_sum) {
    std::array<uint32_t, kEntryWords> entry{};
    entry[5] = pack_scale12(scale);
    entry[kGroupColumns + 5] = 1000;
    return !WordStage(entry.data(), EntryFormat::Words12, largest_sum).is_exact();
  };
  EXPECT_FALSE(declines(scale_of_channel(3), INT32_MAX - 1000));
  EXPECT_TRUE(declines(scale_of_channel(3), INT32_MAX - 999));
  EXPECT_TRUE(declines({.mantissa = 2048, .negate = true}, 0));
  EXPECT_TRUE(declines({.mantissa = 2048, .rectify = Rectify::Magnitude}, 0));
  EXPECT_TRUE(declines({.mantissa = 2048, .rectify = Rectify::KeepNegative}, 0));
}

// The short stage takes only the words whose codes it gives exactly, and ignores the channels beyond the last, whose
// codes are 0.
TEST(OutputStage, TheShortStageDeclinesWhatItCannotGiveExactly) {
  constexpr int64_t kLargestSum = 1 << 30;
  constexpr int32_t kLargestBias = INT32_MAX - kLargestSum;
  const Scale plain{.mantissa = 32, .exponent = 20, .addend = 4095, .rectify = Rectify::KeepPositive};
  struct Case {
    Scale scale;
    int32_t bias;
    bool is_exact;
  };
  const Case cases[] = {
      {plain, kLargestBias, true},
      {plain, -kLargestBias, true},
      {plain, kLargestBias + 1, false},
      {plain, -kLargestBias - 1, false},
      {plain, INT32_MIN, false},
      {{.mantissa = 31, .exponent = 20}, 0, false},
      {{.mantissa = 4095, .exponent = 21}, 0, false},
      {{.mantissa = 4095, .exponent = 0, .rectify = Rectify::None}, 0, true},
      {{.mantissa = 2048, .exponent = 12, .negate = true}, 0, false},
      {{.mantissa = 2048, .exponent = 12, .rectify = Rectify::KeepNegative}, 0, false},
      {{.mantissa = 2048, .exponent = 12, .rectify = Rectify::Magnitude}, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const size_t channel : {0, 17, 31}) {
      std::array<uint32_t, kEntryWords> entry{};
      for (size_t c = 0; c < kGroupColumns; ++c) entry[c] = pack_scale12(plain);
      entry[channel] = pack_scale12(cases[i].scale);
      entry[kGroupColumns + channel] = static_cast<uint32_t>(cases[i].bias);
      EXPECT_EQ(ShortStage(entry.data(), kGroupColumns, kLargestSum).is_exact(), cases[i].is_exact)
          << "case " << i << ", channel " << channel;
      EXPECT_TRUE(ShortStage(entry.data(), channel, kLargestSum).is_exact()) << "case " << i << ", channel " << channel;
    }
  }

  // Also where the products are words and every addend rounds.
  const Scale rounding{.mantissa = 2048, .exponent = 20, .addend = 4088, .rectify = Rectify::KeepPositive};
  for (const Scale& scale : {plain, rounding}) {
    std::array<uint32_t, kEntryWords> entry{};
    for (size_t c = 0; c < kGroupColumns; ++c) entry[c] = pack_scale12(scale);
    TileSums sums;
    for (auto& line : sums) line.fill(1 << 20);
    std::array<uint8_t, kTileLines * kGroupColumns> codes{};
    ShortStage(entry.data(), 19, kLargestSum).store(codes.data(), sums);
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], i % kGroupColumns < 19 ? 255 : 0) << i;
  }
}

// The buffer of one channel after a stage, straight from the formula: (rectified x) * mantissa >> shift, plus the
// addend or what the stage before limits it to. A pair of words holds the whole mantissa of 16-bit activations.
int64_t stage_by_formula(const Scale& word, EntryFormat format, int64_t x, int64_t previous, StageMode mode,
                         bool has_16_bit_input) {
  const bool is_pair = format == EntryFormat::EvenOddPairs;
  const int shift_left = has_16_bit_input ? 0 : word.exponent - 20;
  const bool keeps = x < 0 ? word.rectify != Rectify::KeepPositive : word.rectify != Rectify::KeepNegative;
  int64_t shaped = !keeps ? 0 : x < 0 && word.rectify == Rectify::Magnitude ? -x : x;
  if (word.negate) shaped = -shaped;
  shaped = shift_left >= 0 ? shaped * (int64_t{1} << shift_left) : shaped >> -shift_left;

  int64_t mantissa = has_16_bit_input && !is_pair ? int64_t{word.mantissa} << 10 : word.mantissa;
  int64_t addend = word.addend;
  if (mode == StageMode::Gate) mantissa = std::clamp<int64_t>(previous * (has_16_bit_input ? 4 : 1), 0, mantissa);
  if (mode == StageMode::Add) {
    const uint32_t no_limit = is_pair ? (1 << 20) - 1 : 4095;  // all ones
    addend = word.addend == no_limit ? previous : std::min(previous, addend);
  }
  const int shift = has_16_bit_input ? 33 - word.exponent : 11;
  return static_cast<int64_t>(static_cast<uint64_t>((shaped * mantissa) >> shift) + static_cast<uint64_t>(addend));
}

// Every mode, rectification, sign and exponent against the formula, with sums of both signs and from small to the
// largest that a convolution makes, after buffers that a stage before may have left; in single words and, for 16-bit
// activations, in pairs.
TEST(OutputStage, StagesFollowTheirFormula) {
  constexpr Rectify kRectifies[] = {Rectify::None, Rectify::KeepPositive, Rectify::KeepNegative, Rectify::Magnitude};
  for (const EntryFormat format : {EntryFormat::Words12, EntryFormat::EvenOddPairs}) {
    const bool is_pair = format == EntryFormat::EvenOddPairs;
    const uint32_t largest_mantissa = is_pair ? (1 << 22) - 1 : 4095, largest_addend = is_pair ? (1 << 20) - 1 : 4095;
    std::array<uint32_t, kPairedEntryWords> entry{};
    std::array<Scale, kGroupColumns> words;
    for (size_t c = 0; c < kGroupColumns; ++c) {
      words[c] = {.mantissa = static_cast<uint32_t>(1 + c * (is_pair ? 130651 : 977) % largest_mantissa),
                  .exponent = static_cast<int>(c * 7 % 32),
                  .addend = c % 5 == 0 ? largest_addend : static_cast<uint32_t>(c * 389 % largest_addend),
                  .rectify = kRectifies[c % 4],
                  .negate = c % 3 == 1};
      const auto bias = static_cast<uint32_t>((static_cast<int32_t>(c) - 16) * 40503);
      if (is_pair) {
        const ScalePair pair = pack_scale22(words[c]);
        const size_t at = pair_in_entry(format, c);
        entry[at] = pair.low;
        entry[at + 1] = pair.high;
        entry[at + kGroupColumns] = bias;
      } else {
        entry[c] = pack_scale12(words[c]);
        entry[kGroupColumns + c] = bias;
      }
    }
    const int64_t sums[] = {0, 1, -1, 77, -300, 65535, -65536, 1 << 22, -(1 << 24), 123456789, -987654321, 1LL << 33};
    for (const bool has_16_bit_input : {false, true}) {
      if (is_pair && !has_16_bit_input) continue;
      for (const StageMode mode : {StageMode::Plain, StageMode::Add, StageMode::Gate}) {
        const Stage stage(entry.data(), format, mode, has_16_bit_input);
        for (size_t first = 0; first < std::size(sums); ++first) {
          WideLines<4> wide, buffer, expected;
          for (size_t line = 0; line < 4; ++line) {
            for (size_t c = 0; c < kGroupColumns; ++c) {
              wide[line][c] = sums[(first + line + c) % std::size(sums)] >> c % 5;
              buffer[line][c] = sums[(first + 2 * line + c) % std::size(sums)] >> 4;
              const uint32_t bias = entry[(is_pair ? pair_in_entry(format, c) : c) + kGroupColumns];
              const int64_t x = wide[line][c] + static_cast<int32_t>(bias);
              expected[line][c] = stage_by_formula(words[c], format, x, buffer[line][c], mode, has_16_bit_input);
            }
          }
          stage.apply(buffer, wide);
          EXPECT_EQ(buffer, expected) << "format " << static_cast<int>(format) << ", 16-bit " << has_16_bit_input
                                      << ", mode " << static_cast<int>(mode) << ", from sum " << first;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivra::matrix
