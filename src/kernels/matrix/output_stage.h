// The output stage turns sums into codes. It runs one or more stages over a buffer of sixteenths of a code, each with a
// scale word and a bias for every channel:
//
//   buffer = rectify(sum + bias) * multiplier + addend
//
// A stage's control word lets what the stage before it left in the buffer replace the addend, which adds two branches
// of a function, or the multiplier, which gates it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/matrix/scale_word.h"
#include "kernels/matrix/tile_sums.h"

namespace kivra::matrix {

enum class StageMode : uint8_t {
  Plain,
  Add,         // The addend is the buffer, limited to the word's own addend.
  Gate,        // The multiplier is the buffer, limited to the range from 0 to the word's own mantissa.
  Accumulate,  // The addend is the buffer.
};

constexpr StageMode stage_mode(uint32_t control_word) {
  const auto mode = static_cast<StageMode>(control_word >> 2 & 3);
  return mode == StageMode::Accumulate ? StageMode::Plain : mode;
}

// The words of an entry of the bias and scale table: 32 scale words and 32 biases, or room for pairs of scale words.
inline constexpr size_t kEntryWords = 2 * kGroupColumns;
inline constexpr size_t kPairedEntryWords = 4 * kGroupColumns;

// How an entry of the bias and scale table holds its 32 channels.
enum class EntryFormat : uint8_t {
  Words12,  // 32 scale words, then 32 biases
  Words20,
  EvenOddPairs,  // two halves of 16 scale pairs and 16 biases, each followed by a zero: even channels, then odd ones
  OrderedPairs,  // the same with channels 0 to 15, then 16 to 31
};

// Where the scale pair of a channel lies in an entry of pairs. Its bias lies 32 words further.
constexpr size_t pair_in_entry(EntryFormat format, size_t channel) {
  return format == EntryFormat::EvenOddPairs ? channel % 2 * 64 + channel / 2 * 2
                                             : channel / 16 * 64 + channel % 16 * 2;
}

template <size_t kLines>
using WideLines = Lines<int64_t, kLines>;

// One stage for 32 channels, in 64 bits.
class Stage {
 public:
  Stage() = default;
  // With 16-bit activations a sum and a bias count 256 products.
  Stage(const uint32_t* entry, EntryFormat format, StageMode mode, bool has_16_bit_input);

  template <size_t kLines>
  void apply(WideLines<kLines>& buffer, const WideLines<kLines>& sums) const;

 private:
  using Channels = std::array<int64_t, kGroupColumns>;

  template <StageMode kMode, size_t kLines>
  void apply_as(WideLines<kLines>& buffer, const WideLines<kLines>& sums) const;

  alignas(64) Channels bias_;
  Channels negative_sign_, positive_sign_;  // -1, 0 or 1: what rectifies and negates
  Channels shift_left_, shift_before_, mantissa_, shift_after_, addend_;
  int gate_shift_;  // by which a gate's buffer counts the mantissa
  StageMode mode_;
};

// The usual stage of 8-bit outputs, plain or with a ReLU, which gives the same codes in 32 bits.
class ShortStage {
 public:
  // `largest_sum` bounds the magnitude of the sums.
  ShortStage(const uint32_t* entry, size_t channels, int64_t largest_sum);

  bool is_exact() const { return is_exact_; }
  // The bias of each channel, 0 beyond the last. Sums that start from them need not add them.
  const int32_t* biases() const { return bias_.data(); }
  // `has_biases` says whether the sums started from the biases.
  void store(uint8_t* block_row, const TileSums& sums, bool has_biases = false) const;

 private:
  using Channels = std::array<int32_t, kGroupColumns>;

  // Limited to 16 bits, a shifted sum meets its mantissa in a multiply of words.
  template <bool kHasWordProducts, bool kHasBiases>
  void store_with(uint8_t* block_row, const TileSums& sums) const;

  alignas(64) Channels bias_{};
  Channels shift_{}, lowest_{}, mantissa_{}, addend_{};
  int32_t highest_;
  bool is_exact_ = true;
  bool has_word_products_ = true;
  bool has_rounding_addends_ = true;  // whether each addend is a whole number of codes and a half
  // Whether a ReLU's channel starts its codes above 0, so that the shifted sums, limited to words, must also be limited
  // from below.
  bool limits_words_below_ = false;
};

// The usual stage of 16-bit outputs from 16-bit activations, plain or with a ReLU, which gives the same codes with one
// signed 32-bit multiply for each product. It reads all 32 channels of its entry, as Stage does.
class WordStage {
 public:
  // `largest_sum` bounds the magnitude of the sums, in the unit of the bias.
  WordStage(const uint32_t* entry, EntryFormat format, int64_t largest_sum);

  bool is_exact() const { return is_exact_; }
  void store(uint16_t* block_row, const WideLines<4>& sums) const;
  // The same from a tile of the planes of bytes of four pixels, summed whole: for each its low and its high plane.
  void store_planes(uint16_t* block_row, const TileSums& planes) const;

 private:
  using Channels = std::array<int64_t, kGroupColumns>;

  template <typename SumAt>
  void store_with(uint16_t* block_row, SumAt sum_at) const;

  alignas(64) Channels bias_{};
  Channels lowest_{}, mantissa_{}, shift_{}, addend_{};
  bool is_exact_ = true;
};

// The first of the first `channels` of an entry of 12-bit words, read for 16-bit activations, whose codes its word may
// put more than half a code off; `channels` if there is none. A word without its leading one at the least exponent
// stands for a multiplier below the exponent's field, of which it keeps only what the mantissa's last places hold, and
// that may be short by up to two of them. Whether it is, the word cannot tell, so its channel is judged by the largest
// sum that it may meet, `largest_sum` in the unit of the bias, and by its bias.
size_t first_channel_short_of_its_word(const uint32_t* entry, size_t channels, int64_t largest_sum);

// Store a buffer as the row of a block: 8-bit codes, 16-bit codes, or the two bytes of 16-bit codes in two blocks whose
// pixels are interleaved by fours.
void store_bytes(uint8_t* block_row, const WideLines<8>& buffer);
void store_words(uint16_t* block_row, const WideLines<4>& buffer);
void store_planes(uint8_t* low_row, uint8_t* high_row, const WideLines<8>& buffer);

}  // namespace kivra::matrix
