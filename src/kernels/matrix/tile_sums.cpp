#include "kernels/matrix/tile_sums.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "kernels/simd.h"

namespace kivra::matrix {
namespace {

constexpr size_t kLanes = simd::kLanes<int32_t>;
constexpr size_t kBlockRows = 8;
constexpr size_t kBlockRowBytes = 256;
constexpr size_t kCacheLine = 64;
constexpr size_t kLineCodes = kCacheLine / sizeof(uint16_t);

// The bytes from `address` to the next start of a line of the cache, 0 where one starts there.
size_t bytes_to_line(const void* address) { return -reinterpret_cast<uintptr_t>(address) & (kCacheLine - 1); }

// The vectors of a line that one pass keeps in registers. Narrow vectors come with fewer registers and take more
// passes.
constexpr size_t kPassVectors = kLanes == 16 ? 2 : 1;
constexpr size_t kPassColumns = kPassVectors * kLanes;
// The vectors of all columns of a group, which the sums of a line take at once.
constexpr size_t kLineVectors = kGroupColumns / kLanes;

using Accumulators = simd::Vector<int32_t>[kTileLines][kPassVectors];

// Widened weights. A pass over the columns sums kWideLines lines of kWideVectors vectors of columns, and reads the
// weights of its columns as half rows: for each row, the pairs of its first two weights, then those of the other two,
// each half row one vector of pairs for each vector of columns. All half rows of one pass, over every tap and chunk,
// lie in one run, so that the sums walk them with one pointer and a pass reads one stream of weights.
constexpr size_t kWideLines = 4;
constexpr size_t kWideVectors = 2;
constexpr size_t kWidePasses = kGroupColumns / (kWideVectors * kLanes);
constexpr size_t kWideHalfRowWords = kWideVectors * kLanes * 2;
constexpr size_t kWideRowWords = kGroupColumns * kRowChannels;
constexpr size_t kWideChunkWords = kChunkRows * kWideRowWords;
constexpr size_t kWideStepWords = kWideChunkWords / kWidePasses;  // One pass's words of a tap and chunk.
static_assert(kWidePasses >= 1 && kWideVectors == 2);

// Whether the sums of this build widen weights: where the byte multiply saturates, words are the fastest exact sum.
// With AVX-512 or VNNI, the sums of 8-bit codes read their bytes as they lie instead.
constexpr bool kWidensWeights = HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2 && !simd::kHasExactByteDot;

// Where weights also lie as bytes, whose pairs are small enough that the byte multiply of pairs cannot saturate, the
// sums of 8-bit codes take it: one multiply for four products of a lane, where words take two. Only a build that
// widens weights has them.
constexpr bool kHasByteRows = kWidensWeights;

// Whole 16-bit pixels fill half a tile.
constexpr size_t kWordLines = 4;

// The codes of one chunk of a tile as 16-bit words, for each line and row the four channels.
using WideCodes = std::array<std::array<std::array<uint16_t, kRowChannels>, kChunkRows>, kTileLines>;

// The pixels of a tile start anywhere in the row of one block and go on in the row of the next.
class BytePixels {
 public:
  static constexpr size_t kBlockColumns = 8;

  HWY_INLINE BytePixels(const uint8_t* near_row, const uint8_t* far_row, size_t column) {
    const uint8_t* const near = near_row + column * kChunkChannels;
    for (size_t line = 0; line < kTileLines; ++line) {
      lines_[line] = column + line < kBlockColumns ? near : far_row + column * kChunkChannels - kBlockRowBytes;
    }
  }

  HWY_INLINE const uint8_t* channels(size_t line, size_t row) const {
    return lines_[line] + line * kChunkChannels + row * kRowChannels;
  }

 private:
  const uint8_t* lines_[kTileLines];
};

// Byte i of word j of 16 bytes goes to byte j of word i.
alignas(16) constexpr uint8_t kByFours[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// Each 16 bytes of `from`, as four words of four bytes, transposed.
HWY_INLINE void transpose_by_fours(const uint8_t* from, uint8_t* to, size_t bytes) {
  const auto order = simd::LoadDup128(simd::Tag<uint8_t>(), kByFours);
  for (size_t i = 0; i < bytes; i += simd::kLanes<uint8_t>) {
    simd::store_as(simd::TableLookupBytes(simd::load(from + i), order), to + i);
  }
}

// A pair of 16-bit pixels has four bytes for each channel. Transposing them by fours puts the same byte of four
// channels side by side, as the dot product wants them.
class WordPixels {
 public:
  static constexpr size_t kBlockColumns = 4;

  WordPixels() = default;

  HWY_INLINE WordPixels(const uint8_t* near_row, const uint8_t* far_row, size_t column) : odd_(column % 2) {
    const bool starts_late = column >= 2;
    transpose(0, starts_late ? near_row + kPairBytes : near_row);
    transpose(1, starts_late ? far_row : near_row + kPairBytes);
    if (odd_) transpose(2, starts_late ? far_row + kPairBytes : far_row);
  }

  HWY_INLINE const uint8_t* channels(size_t line, size_t row) const {
    // Starting at an odd pixel, a pair's first pixel is the second of the stored pair, and its second is in the next.
    const size_t shift = line % 4 < 2 ? 2 * kRowChannels : kPairBytes - 2 * kRowChannels;
    return pairs_ + odd_ * shift + line / 4 * kPairBytes + line % 4 * kRowChannels + row * 4 * kRowChannels;
  }

 private:
  static constexpr size_t kPairBytes = kBlockRowBytes / 2;

  HWY_INLINE void transpose(size_t pair, const uint8_t* from) {
    transpose_by_fours(from, pairs_ + pair * kPairBytes, kPairBytes);
  }

  alignas(64) uint8_t pairs_[3 * kPairBytes];
  size_t odd_;
};

// The stored pairs that four 16-bit pixels from `column` of a block's row lie in: two, or three where they start at
// the second pixel of a pair.
class PixelPairs {
 public:
  static constexpr size_t kBlockColumns = 4;

  HWY_INLINE PixelPairs(const uint8_t* near_row, const uint8_t* far_row, size_t column) : odd_(column % 2) {
    const bool starts_late = column >= 2;
    pairs_[0] = starts_late ? near_row + kPairBytes : near_row;
    pairs_[1] = starts_late ? far_row : near_row + kPairBytes;
    pairs_[2] = starts_late ? far_row + kPairBytes : far_row;
  }

 protected:
  static constexpr size_t kPairBytes = kBlockRowBytes / 2;

  const uint8_t* pairs_[3];
  size_t odd_;
};

// Four 16-bit pixels read whole. A code less 32768 is a signed word, so that one word multiply takes a code where the
// planes of bytes need two. Pixel `line` is the lower or the upper word of each channel's four bytes in its pair.
class WholeWordPixels : public PixelPairs {
 public:
  using PixelPairs::PixelPairs;

  HWY_INLINE const uint8_t* pair(size_t line) const { return pairs_[(odd_ + line) / 2]; }
  HWY_INLINE bool is_upper(size_t line) const { return (odd_ + line) % 2 != 0; }
};

// The four bytes at `codes`, a pair of 16-bit codes or four of 8 bits, in every lane, loaded by the broadcast itself.
// Where the lines' codes overlap, the compiler would otherwise load them once into general registers and move each
// into a vector, two more vector operations a broadcast.
template <typename Code>
HWY_INLINE simd::Vector<int16_t> broadcast_pair(const Code* codes) {
  static_assert(sizeof(Code) <= 2);
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  __m256i pair;
  asm("vpbroadcastd %1, %0" : "=x"(pair) : "m"(*reinterpret_cast<const uint32_t*>(codes)));
  return simd::Vector<int16_t>{pair};
#else
  return simd::bit_cast<int16_t>(simd::splat_word(codes));
#endif
}

template <typename Pixels>
HWY_INLINE void widen_codes(WideCodes& codes, const Pixels& pixels) {
  for (size_t line = 0; line < kTileLines; ++line) {
    const uint8_t* from = pixels.channels(line, 0);
    alignas(32) uint8_t gathered[kChunkChannels];
    if constexpr (!std::is_same_v<Pixels, BytePixels>) {
      // Only the pixels of bytes keep a line's rows side by side.
      for (size_t row = 0; row < kChunkRows; ++row) {
        std::memcpy(gathered + row * kRowChannels, pixels.channels(line, row), kRowChannels);
      }
      from = gathered;
    }
    uint16_t* const to = codes[line].front().data();
    for (size_t i = 0; i < kChunkChannels; i += simd::kLanes<uint16_t>) {
      simd::store_as(simd::load_as<uint16_t>(from + i), to + i);
    }
  }
}

HWY_INLINE void widen_codes(WideCodes& codes, const WholeWordPixels& pixels) {
  for (size_t line = 0; line < kWordLines; ++line) {
    const uint8_t* const from = pixels.pair(line);
    uint16_t* const to = codes[line].front().data();
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
    // Flipping the top bit of a word takes 32768 from its code; the shifts keep one word of each pair, signed, and the
    // signed narrowing then cannot saturate.
    const __m256i flip = _mm256_set1_epi32(static_cast<int32_t>(0x80008000));
    const __m128i lower_shift = _mm_cvtsi32_si128(pixels.is_upper(line) ? 0 : 16);
    __m256i words[4];
    for (size_t i = 0; i < 4; ++i) {
      const __m256i both = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from) + i), flip);
      words[i] = _mm256_srai_epi32(_mm256_sll_epi32(both, lower_shift), 16);
    }
    for (size_t half = 0; half < 2; ++half) {
      const __m256i packed = _mm256_packs_epi32(words[2 * half], words[2 * half + 1]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to) + half, _mm256_permute4x64_epi64(packed, 0xD8));
    }
#else
    for (size_t channel = 0; channel < kChunkChannels; ++channel) {
      uint16_t code;
      std::memcpy(&code, from + channel * 4 + (pixels.is_upper(line) ? 2 : 0), sizeof(code));
      to[channel] = code ^ 0x8000;
    }
#endif
  }
}

template <bool kHasRecipe>
HWY_INLINE simd::Vector<int8_t> load_weights(const int8_t* chunk, const RowRecipe& recipe, size_t row, size_t byte) {
  if constexpr (kHasRecipe) {
    const auto stored = simd::bit_cast<uint16_t>(simd::load(chunk + recipe.offsets[row] + byte));
    return simd::bit_cast<int8_t>(simd::ShiftLeftSame(stored, recipe.shifts[row])) &
           simd::load(&recipe.masks[row][byte]);
  } else {
    return simd::load(chunk + row * kRowBytes + byte);
  }
}

template <bool kHasRecipe, typename Pixels>
HWY_INLINE void add_row(Accumulators& sums, const Pixels& pixels, const int8_t* chunk, const RowRecipe& recipe,
                        size_t row, size_t first_column) {
  simd::Vector<int8_t> weights[kPassVectors];
  for (size_t v = 0; v < kPassVectors; ++v) {
    weights[v] = load_weights<kHasRecipe>(chunk, recipe, row, (first_column + v * kLanes) * kRowChannels);
  }
#pragma GCC unroll 8
  for (size_t line = 0; line < kTileLines; ++line) {
    const auto codes = simd::splat_word(pixels.channels(line, row));
    for (size_t v = 0; v < kPassVectors; ++v) sums[line][v] = simd::dot_u8_s8(sums[line][v], codes, weights[v]);
  }
}

// Weights of `bits` bits, with `rows_per_byte` rows in one stored row, from field `first_field` of each byte on.
RowRecipe narrow_weights(int bits, size_t rows_per_byte, size_t first_field, int surplus_bits) {
  RowRecipe recipe{.surplus_bits = surplus_bits};
  for (size_t row = 0; row < kChunkRows; ++row) {
    recipe.offsets[row] = static_cast<uint16_t>(row / rows_per_byte * kRowBytes);
    recipe.shifts[row] = static_cast<uint8_t>(8 - bits * (first_field + row % rows_per_byte + 1));
    recipe.masks[row].fill(static_cast<int8_t>(0xFF << (8 - bits)));
  }
  return recipe;
}

// Each column holds the rows of its own group only, and is zero in those of the others.
RowRecipe grouped_weights(size_t group_width) {
  const size_t group_rows = group_width / kRowChannels;
  RowRecipe recipe{};
  for (size_t row = 0; row < kChunkRows; ++row) {
    recipe.offsets[row] = static_cast<uint16_t>(row % group_rows * kRowBytes);
    std::fill_n(&recipe.masks[row][row / group_rows * group_width * kRowChannels], group_width * kRowChannels, -1);
  }
  return recipe;
}

template <typename V>
HWY_INLINE auto first_eight(V v) {
  if constexpr (simd::MaxLanes(simd::DFromV<V>()) > BytePixels::kBlockColumns) {
    return simd::LowerHalf(v);
  } else {
    return v;
  }
}

// Byte `channel`, one of the first four, of each of the eight pixels of a block's row, stored as codes of type `Code`.
// The word that holds it is every eighth word of the row, from the first; keeping the even words three times over
// leaves those side by side, in one vector or, where vectors hold fewer than eight words, in two.
template <typename Code>
HWY_INLINE void store_channel_of_pixels(Code* to, const uint8_t* row, size_t channel) {
  const simd::Tag<uint32_t> tag;
  constexpr size_t kLanes32 = simd::kLanes<uint32_t>;
  constexpr size_t kVectors = kBlockRowBytes / sizeof(uint32_t) / kLanes32;
  constexpr size_t kKept = std::max<size_t>(kVectors / 8, 1);
  simd::Vector<uint32_t> words[kVectors];
  for (size_t v = 0; v < kVectors; ++v)
    words[v] = simd::LoadU(tag, reinterpret_cast<const uint32_t*>(row) + v * kLanes32);
  for (size_t count = kVectors, level = 0; level < 3; ++level, count = std::max<size_t>(count / 2, 1)) {
    for (size_t i = 0; i < std::max<size_t>(count / 2, 1); ++i) {
      words[i] = simd::ConcatEven(tag, count > 1 ? words[2 * i + 1] : words[2 * i], words[2 * i]);
    }
  }
  for (size_t v = 0; v < kKept; ++v) {
    auto pixels = first_eight(simd::ShiftRightSame(words[v], static_cast<int>(channel * 8)));
    // Codes wider than a byte would keep the channels above this one.
    if constexpr (sizeof(Code) > 1) pixels = simd::And(pixels, simd::Set(simd::DFromV<decltype(pixels)>(), 0xFF));
    const simd::Rebind<Code, simd::DFromV<decltype(pixels)>> codes;
    simd::StoreU(simd::keep_low_bits(codes, pixels), codes, to + v * simd::Lanes(codes));
  }
}

}  // namespace

// The steps that the tiles of one summer share, which all summers of a scratch build in turn, each knowing its own by
// their serial number: the steps of the first tile, with the codes where it reads, and every later tile takes them too.
template <typename Step, typename Code>
struct SharedSteps {
  std::vector<Step> steps;
  uint64_t owner = 0;
  uint64_t last_serial = 0;
  const Code* origin = nullptr;
  size_t line_codes = 0;
  size_t first_chunk = 0;
  size_t end_chunk = 0;
};

struct ByteSteps : SharedSteps<ByteStep, uint8_t> {};
using ImageSteps = SharedSteps<WideStep, uint16_t>;

// What the widened sums work in.
struct WideScratch {
  std::vector<WideStep> steps;
  std::vector<WideCodes> codes;
  std::vector<uint16_t> folded_codes;
  std::vector<ptrdiff_t> code_shifts;
  ImageSteps image_steps;
  std::vector<ByteRowStep> image_byte_steps;  // The same and what is left of large pairs, where weights have bytes.
};

SumScratch::SumScratch() : wide_(std::make_unique<WideScratch>()), byte_steps_(std::make_unique<ByteSteps>()) {}

SumScratch::~SumScratch() = default;

// A tile takes a step for each tap and chunk, or for each row of folded taps, and a row of what is left of large pairs
// for at most one row in eight of its weights, which WideWeights::make_bytes holds to.
void SumScratch::reserve(const Reduction& reduction, size_t groups) {
  const size_t steps = reduction.taps.count() * reduction.chunks() + reduction.taps.height;
  const size_t extra_rows = groups * reduction.taps.count() * reduction.rows * kWidePasses / 8 + 1;
  wide_->steps.reserve(steps);
  wide_->codes.reserve(steps);
  wide_->folded_codes.reserve(kTileLines * (reduction.taps.count() + 1) * kRowChannels);
  wide_->code_shifts.reserve(kTileLines);  // one for each tile summed at once, which is a few
  wide_->image_steps.steps.reserve(steps);
  wide_->image_byte_steps.reserve(steps + extra_rows);
  byte_steps_->steps.reserve(steps);
}

TileSummer::TileSummer(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t group,
                       const WideWeights* wide, bool is_one_pixel_wide, const WideImage* image, const ByteImage* bytes,
                       size_t real_columns, SumScratch* scratch)
    : reduction_(reduction),
      in_(in),
      wide_weights_(wide),
      wide_(wide ? wide->group(group) : nullptr),
      image_(WideImage::fits(reduction, wide) && !is_one_pixel_wide ? image : nullptr),
      bytes_(ByteImage::fits(reduction) && !is_one_pixel_wide ? bytes : nullptr) {
  if (wide) scratch_ = &scratch->wide();
  if (image_) image_serial_ = ++scratch_->image_steps.last_serial;
  if (bytes_) {
    byte_steps_ = &scratch->byte_steps();
    byte_serial_ = ++byte_steps_->last_serial;
  }
  const WeightFormat format = reduction.kind.weight_format();
  weights_ = weights + reduction.layout.group_offset(format == WeightFormat::Int4Pairs ? group / 2 : group);
  if (reduction.is_grouped) in_.block_table += (format == WeightFormat::Int16 ? group / 2 : group) * reduction.phases();

  if (format == WeightFormat::Int4Pairs) {
    recipe_ = narrow_weights(4, 1, group % 2, 0);
  } else if (format == WeightFormat::Int4Blocks) {
    recipe_ = narrow_weights(4, 2, 0, 4);
  } else if (format == WeightFormat::Int2Blocks) {
    recipe_ = narrow_weights(2, 4, 0, 6);
  } else if (reduction.geometry.group_width != 0) {
    recipe_ = grouped_weights(reduction.geometry.group_width);
  } else {
    has_recipe_ = false;
  }
  if (has_recipe_) surplus_bits_ = recipe_.surplus_bits;

  if (reduction.kind.has_16_bit_input()) {
    sum_ = has_recipe_ ? &TileSummer::sum_planes<true> : &TileSummer::sum_planes<false>;
    if (wide_ && !wide->folded_channels().empty()) {
      sum_ = &TileSummer::sum_wide<WordPixels>;
    } else if (wide_) {
      word_chunks_ = wide->word_chunks();
      word_offsets_ = wide->word_offsets(group);
      sum_ = word_chunks_ != 0 ? &TileSummer::sum_wide<WholeWordPixels> : &TileSummer::sum_wide<WordPixels>;
    }
  } else {
    sum_ = has_recipe_ ? &TileSummer::sum_with<BytePixels, true> : &TileSummer::sum_with<BytePixels, false>;
    if (wide_) sum_ = &TileSummer::sum_wide<BytePixels>;
    if (bytes_) sum_ = &TileSummer::sum_bytes;
    if (bytes_ && bytes_->is_folded()) {
      sum_ = &TileSummer::sum_folded;
      folded_weights_ = bytes_->folded_weights(group);
    }
    if (is_one_pixel_wide) sum_ = has_recipe_ ? &TileSummer::sum_line<true> : &TileSummer::sum_line<false>;
    // Where a product is several instructions, a line leaves out the vectors of padding columns while it can.
    const size_t live = ceil_div(std::max<size_t>(real_columns, 1), kLanes);
    if (!simd::kHasExactByteDot && is_one_pixel_wide && !has_recipe_ && live < kLineVectors) {
      static constexpr auto kPaddedLines = []<size_t... kLive>(std::index_sequence<kLive...>) {
        return std::array{&TileSummer::sum_padded_line<kLive + 1>...};
      }
      (std::make_index_sequence<kLineVectors - 1>());
      sum_ = kPaddedLines[live - 1];
    }
  }
}

TileSummer::TileSummer(const Reduction& reduction, const crouton_desc& in, const ByteImage& planes,
                       const int8_t* weights, size_t group, SumScratch& scratch)
    : TileSummer(reduction, in, weights, group) {
  bytes_ = &planes;
  byte_steps_ = &scratch.byte_steps();
  byte_serial_ = ++byte_steps_->last_serial;
  sum_ = &TileSummer::sum_bytes;
}

// Calls visit(row, column, depth_block, slot, chunk, rows) for each tap and chunk, with the input's row and column of
// the tile's first line there.
template <typename Visit>
HWY_INLINE void TileSummer::visit_places(size_t y, size_t x, size_t first_chunk, size_t end_chunk, Visit visit) const {
  const ConvGeometry& geometry = reduction_.geometry;
  const FilterTaps taps = reduction_.taps;
  const size_t row_fold = reduction_.kind.folds_rows();
  const size_t column_fold = reduction_.kind.folds_columns();
  const size_t phases = reduction_.phases();

  for (size_t tap_row = 0; tap_row < taps.height; ++tap_row) {
    const size_t row = geometry.top + y + (tap_row >> row_fold) * geometry.dilation_height;
    for (size_t tap_column = 0; tap_column < taps.width; ++tap_column) {
      const size_t column = geometry.left + x + (tap_column >> column_fold) * geometry.dilation_width;
      const size_t phase = (tap_row & row_fold) << column_fold | (tap_column & column_fold);
      const size_t slot = taps.slot(tap_row, tap_column);
      for (size_t chunk = first_chunk; chunk < end_chunk; ++chunk) {
        visit(row, column, chunk * phases + phase, slot, chunk,
              std::min(kChunkRows, reduction_.rows - chunk * kChunkRows));
      }
    }
  }
}

// Lines beyond the output's width may lie beyond the input's last block; they read that block again.
template <typename Pixels>
HWY_INLINE Pixels TileSummer::pixels_at(size_t row, size_t column, size_t depth_block, size_t last_block_column) const {
  const size_t row_offset = row % kBlockRows * kBlockRowBytes;
  const size_t block_column = column / Pixels::kBlockColumns;
  void* const* const near =
      in_.block_table + row / kBlockRows * in_.row_blocks + block_column * in_.depth_blocks + depth_block;
  void* const* const far = block_column < last_block_column ? near + in_.depth_blocks : near;
  return Pixels(static_cast<const uint8_t*>(*near) + row_offset, static_cast<const uint8_t*>(*far) + row_offset,
                column % Pixels::kBlockColumns);
}

template <typename Pixels>
size_t TileSummer::last_block_column() const {
  return (reduction_.geometry.left + in_.width - 1) / Pixels::kBlockColumns;
}

template <typename Pixels, typename Visit>
void TileSummer::visit_steps(size_t y, size_t x, size_t first_chunk, size_t end_chunk, Visit visit) const {
  const size_t last_block_column = this->last_block_column<Pixels>();
  visit_places(y, x, first_chunk, end_chunk,
               [&](size_t row, size_t column, size_t depth_block, size_t slot, size_t chunk, size_t rows) {
                 visit(pixels_at<Pixels>(row, column, depth_block, last_block_column), slot, chunk, rows);
               });
}

template <typename Pixels, bool kHasRecipe>
void TileSummer::sum_with(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  const size_t slot_stride = reduction_.layout.slot_stride();
  const size_t chunk_stride = reduction_.layout.chunk_stride();

  for (size_t first_column = 0; first_column < kGroupColumns; first_column += kPassColumns) {
    Accumulators sums;
    for (auto& line : sums) std::fill_n(line, kPassVectors, simd::splat<int32_t>(0));

    visit_steps<Pixels>(y, x, first_chunk, end_chunk,
                        [&](const Pixels& pixels, size_t slot, size_t chunk, size_t rows) {
                          const int8_t* const weights = weights_ + slot * slot_stride + chunk * chunk_stride;
                          for (size_t i = 0; i < rows; ++i)
                            add_row<kHasRecipe>(sums, pixels, weights, recipe_, i, first_column);
                        });

#pragma GCC unroll 8
    for (size_t line = 0; line < kTileLines; ++line) {
      for (size_t v = 0; v < kPassVectors; ++v) {
        const auto sum = kHasRecipe ? simd::ShiftRightSame(sums[line][v], surplus_bits_) : sums[line][v];
        simd::store_as(sum, &tile[line][first_column + v * kLanes]);
      }
    }
  }
}

namespace {

// A step of a tile of 16-bit pixels: its pixels transposed, and its weights.
struct PlaneStep {
  WordPixels pixels;
  const int8_t* weights;
  size_t rows;
};

template <bool kHasRecipe>
HWY_INLINE void add_plane_steps(Accumulators& sums, const PlaneStep* steps, size_t count, const RowRecipe& recipe,
                                size_t first_column) {
  for (size_t step = 0; step < count; ++step) {
    for (size_t i = 0; i < steps[step].rows; ++i)
      add_row<kHasRecipe>(sums, steps[step].pixels, steps[step].weights, recipe, i, first_column);
  }
}

}  // namespace

// The planes of bytes of 16-bit pixels. Each step's pixels are transposed a batch of steps before the sums broadcast
// their words, by which time the stores of the transposes have left for the cache and the loads need not wait.
template <bool kHasRecipe>
void TileSummer::sum_planes(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  constexpr size_t kBatch = 8;
  PlaneStep batch[kBatch];
  const size_t slot_stride = reduction_.layout.slot_stride();
  const size_t chunk_stride = reduction_.layout.chunk_stride();
  const size_t last_block_column = this->last_block_column<WordPixels>();

  for (size_t first_column = 0; first_column < kGroupColumns; first_column += kPassColumns) {
    Accumulators sums;
    for (auto& line : sums) std::fill_n(line, kPassVectors, simd::splat<int32_t>(0));

    size_t count = 0;
    visit_places(y, x, first_chunk, end_chunk,
                 [&](size_t row, size_t column, size_t depth_block, size_t slot, size_t chunk, size_t rows) {
                   PlaneStep& step = batch[count++];
                   ::new (static_cast<void*>(&step.pixels))
                       WordPixels(pixels_at<WordPixels>(row, column, depth_block, last_block_column));
                   step.weights = weights_ + slot * slot_stride + chunk * chunk_stride;
                   step.rows = rows;
                   if (count == kBatch) {
                     add_plane_steps<kHasRecipe>(sums, batch, count, recipe_, first_column);
                     count = 0;
                   }
                 });
    add_plane_steps<kHasRecipe>(sums, batch, count, recipe_, first_column);

#pragma GCC unroll 8
    for (size_t line = 0; line < kTileLines; ++line) {
      for (size_t v = 0; v < kPassVectors; ++v) {
        const auto sum = kHasRecipe ? simd::ShiftRightSame(sums[line][v], surplus_bits_) : sums[line][v];
        simd::store_as(sum, &tile[line][first_column + v * kLanes]);
      }
    }
  }
}

// One pixel against all 32 columns at once, each of its codes broadcast once. Such a pixel is often deep, as a
// flattened image is, and its rows then form long chains of sums; the rows of a chunk take turns among a few sets of
// them, so that each sum need not wait for the one before. Sums that wrap at 32 bits add up alike in any order.
// Only the first `kLive` vectors of columns are summed. The weights of the others are only checked: where they are all
// 0, as those of an output's padding are, their sums are 0; where they are not, this returns false, its sums unusable.
template <bool kHasRecipe, size_t kLive>
bool TileSummer::sum_live_line(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  const size_t slot_stride = reduction_.layout.slot_stride();
  const size_t chunk_stride = reduction_.layout.chunk_stride();
  constexpr size_t kSets = kLive <= 2 ? 4 : 2;  // as many as the registers hold beside the weights
  constexpr size_t kChunksAhead = 3;
  static_assert(kChunkRows % kSets == 0 && kLive <= kLineVectors);
  simd::Vector<int32_t> sums[kSets][kLive];
  for (auto& set : sums) std::fill_n(set, kLive, simd::splat<int32_t>(0));
  auto unsummed = simd::splat<int8_t>(0);

  visit_steps<BytePixels>(
      y, x, first_chunk, end_chunk, [&](const BytePixels& pixels, size_t slot, size_t chunk, size_t rows) {
        const int8_t* const weights = weights_ + slot * slot_stride + chunk * chunk_stride;
        const auto add_row = [&](size_t row) {
          const auto codes = simd::splat_word(pixels.channels(0, row));
          for (size_t v = 0; v < kLive; ++v) {
            const auto row_weights = load_weights<kHasRecipe>(weights, recipe_, row, v * kLanes * kRowChannels);
            sums[row % kSets][v] = simd::dot_u8_s8(sums[row % kSets][v], codes, row_weights);
          }
          for (size_t v = kLive; v < kLineVectors; ++v) {
            unsummed = unsummed | load_weights<kHasRecipe>(weights, recipe_, row, v * kLanes * kRowChannels);
          }
        };
        if (rows == kChunkRows) {
          // The weights of a deep pixel are many, and read once; those of a later chunk are asked for ahead.
          if (chunk + kChunksAhead < end_chunk) {
            for (size_t line = 0; line < kChunkRows * kRowBytes; line += kCacheLine) {
              __builtin_prefetch(weights + kChunksAhead * chunk_stride + line);
            }
          }
#pragma GCC unroll 8
          for (size_t row = 0; row < kChunkRows; ++row) add_row(row);
        } else {
          for (size_t row = 0; row < rows; ++row) add_row(row);
        }
      });
  const simd::Tag<int8_t> bytes;
  if (kLive < kLineVectors && !simd::AllTrue(bytes, simd::Eq(unsummed, simd::Zero(bytes)))) return false;
  for (size_t v = 0; v < kLive; ++v) {
    for (size_t set = 1; set < kSets; ++set) sums[0][v] = sums[0][v] + sums[set][v];
    simd::store_as(simd::ShiftRightSame(sums[0][v], surplus_bits_), &tile[0][v * kLanes]);
  }
  std::fill(&tile[0][kLive * kLanes], &tile[0][0] + kGroupColumns, 0);
  for (size_t line = 1; line < kTileLines; ++line) tile[line] = tile[0];
  return true;
}

template <bool kHasRecipe>
void TileSummer::sum_line(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  sum_live_line<kHasRecipe, kLineVectors>(tile, y, x, first_chunk, end_chunk);
}

template <size_t kLive>
void TileSummer::sum_padded_line(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  if (!sum_live_line<false, kLive>(tile, y, x, first_chunk, end_chunk))
    sum_line<false>(tile, y, x, first_chunk, end_chunk);
}

namespace {

// The starts of the sums of a pass's columns from `column` on.
HWY_INLINE simd::Vector<int32_t> start_of(const int32_t* starts, size_t pass, size_t column = 0) {
  return starts != nullptr ? simd::load(starts + pass * kWideVectors * kLanes + column) : simd::splat<int32_t>(0);
}

// `kLineCodes`, unless 0, is the line_codes of every step, which keeps the compiler from spilling the sums.
// `kLines` of each tile are summed. All tiles take the same steps, each reading its codes `code_shifts` of it further
// (none if null); each pass over the columns serves all tiles while its weights are in the cache. The sums of each
// column start from its entry of `starts`, or from 0 if that is null.
template <size_t kLineCodes, size_t kLines = kTileLines>
HWY_INLINE void sum_wide_steps(TileSums* tiles, size_t tile_count, std::span<const WideStep> steps,
                               const ptrdiff_t* code_shifts, int surplus_bits, const int32_t* starts = nullptr) {
  // Each broadcast pair of codes serves two vectors of columns, and each vector of weights four lines.
  for (size_t pass = 0; pass < kWidePasses; ++pass) {
    for (size_t t = 0; t < tile_count * kLines / kWideLines; ++t) {
      TileSums& tile = tiles[t / (kLines / kWideLines)];
      const size_t first_line = t % (kLines / kWideLines) * kWideLines;
      const ptrdiff_t code_shift = code_shifts != nullptr ? code_shifts[t / (kLines / kWideLines)] : 0;
      const auto near_start = start_of(starts, pass), far_start = start_of(starts, pass, kLanes);
      simd::Vector<int32_t> near[kWideLines], far[kWideLines];
      for (size_t line = 0; line < kWideLines; ++line) {
        near[line] = near_start;
        far[line] = far_start;
      }

      for (const WideStep& at : steps) {
        const size_t line_codes = kLineCodes != 0 ? kLineCodes : at.line_codes;
        const int16_t* weights = at.weights + pass * at.pass_words;
        const uint16_t* codes = at.codes + code_shift + first_line * line_codes;
        for (size_t half = 0; half < 2 * at.rows; ++half, weights += kWideHalfRowWords, codes += 2) {
          auto near_weights = simd::load(weights);
          auto far_weights = simd::load(weights + kWideHalfRowWords / 2);
          // Or else the compiler reads the weights again from memory for every line, and the loads then bound the
          // loop.
          simd::keep_in_register(near_weights);
          simd::keep_in_register(far_weights);
#pragma GCC unroll 4
          for (size_t line = 0; line < kWideLines; ++line) {
            const auto pair = broadcast_pair(codes + line * line_codes);
            near[line] = simd::dot_s16(near[line], pair, near_weights);
            far[line] = simd::dot_s16(far[line], pair, far_weights);
          }
        }
      }

      for (size_t line = 0; line < kWideLines; ++line) {
        int32_t* const to = &tile[first_line + line][pass * kWideVectors * kLanes];
        if (surplus_bits != 0) {
          near[line] = simd::ShiftRightSame(near[line], surplus_bits);
          far[line] = simd::ShiftRightSame(far[line], surplus_bits);
        }
        simd::store_as(near[line], to);
        simd::store_as(far[line], to + kLanes);
      }
    }
  }
}

}  // namespace

// Appends the steps of the tile at (y, x) that reads its codes from the widened image, and answers the line_codes of
// every one of them.
size_t TileSummer::add_image_steps(std::vector<WideStep>& steps, size_t y, size_t x, size_t first_chunk,
                                   size_t end_chunk) const {
  const size_t pass_words = wide_weights_->pass_words();
  if (wide_weights_->folds_tap_rows()) {
    // Each row of taps reads its pairs from the image where its first tap lies, a line's pixel further for each line.
    const ConvGeometry& geometry = reduction_.geometry;
    const size_t rows = wide_weights_->tap_row_rows();
    const size_t pixel_codes = wide_weights_->folded_channels().size();
    for (size_t tap_row = 0; tap_row < reduction_.taps.height; ++tap_row) {
      steps.push_back({wide_ + tap_row * rows * kWideRowWords / kWidePasses,
                       image_->at(0, geometry.top + y + tap_row * geometry.dilation_height, geometry.left + x), rows,
                       pixel_codes, pass_words});
    }
    return pixel_codes;
  }
  const size_t chunks = reduction_.chunks();
  if (image_->keeps_pixels_whole()) {
    // One tap: the chunks' weights follow one another in the pass, and so do their codes in each pixel.
    const size_t rows = std::min(reduction_.rows, end_chunk * kChunkRows) - first_chunk * kChunkRows;
    const size_t line_codes = image_->pixel_codes();
    steps.push_back({wide_ + first_chunk * kWideStepWords,
                     image_->at(first_chunk, reduction_.geometry.top + y, reduction_.geometry.left + x), rows,
                     line_codes, pass_words});
    return line_codes;
  }
  visit_places(y, x, first_chunk, end_chunk,
               [&](size_t row, size_t column, size_t depth_block, size_t slot, size_t chunk, size_t rows) {
                 steps.push_back({wide_ + (slot * chunks + chunk) * kWideStepWords,
                                  image_->at(depth_block, row, column), rows, kChunkChannels, pass_words});
               });
  return kChunkChannels;
}

namespace {

void sum_image_steps(TileSums* tiles, size_t tile_count, std::span<const WideStep> steps, const ptrdiff_t* code_shifts,
                     size_t line_codes, int surplus_bits, const int32_t* starts) {
  if (line_codes == kChunkChannels) {
    return sum_wide_steps<kChunkChannels>(tiles, tile_count, steps, code_shifts, surplus_bits, starts);
  }
  if (line_codes == 1) return sum_wide_steps<1>(tiles, tile_count, steps, code_shifts, surplus_bits, starts);
  sum_wide_steps<0>(tiles, tile_count, steps, code_shifts, surplus_bits, starts);
}

#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2

// The byte form of sum_wide_steps: each broadcast word of four codes meets two vectors of weights, each of 8 columns
// by the same four inputs, and the byte multiply's pairs then add up in words.
template <size_t kLineCodes>
void sum_byte_row_steps(TileSums* tiles, size_t tile_count, std::span<const ByteRowStep> steps,
                        const ptrdiff_t* code_shifts, int surplus_bits, const int32_t* starts) {
  constexpr size_t kRowBytes = kWideVectors * kLanes * kRowChannels;
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t pass = 0; pass < kWidePasses; ++pass) {
    for (size_t t = 0; t < tile_count * kTileLines / kWideLines; ++t) {
      TileSums& tile = tiles[t / (kTileLines / kWideLines)];
      const size_t first_line = t % (kTileLines / kWideLines) * kWideLines;
      const ptrdiff_t code_shift = code_shifts[t / (kTileLines / kWideLines)];
      const __m256i near_start = start_of(starts, pass).raw, far_start = start_of(starts, pass, kLanes).raw;
      __m256i near[kWideLines], far[kWideLines];
      for (size_t line = 0; line < kWideLines; ++line) {
        near[line] = near_start;
        far[line] = far_start;
      }

      for (const ByteRowStep& at : steps) {
        if (at.pass != ByteRowStep::kEveryPass && at.pass != pass) continue;
        const size_t line_codes = kLineCodes != 0 ? kLineCodes : at.line_codes;
        const int8_t* weights = at.weights + (at.pass == ByteRowStep::kEveryPass ? pass * at.pass_bytes : 0);
        const uint8_t* codes = at.codes + code_shift + first_line * line_codes;
        for (size_t row = 0; row < at.rows; ++row, weights += kRowBytes, codes += kRowChannels) {
          __m256i near_weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
          __m256i far_weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + kRowBytes / 2));
          simd::keep_in_register(near_weights);
          simd::keep_in_register(far_weights);
#pragma GCC unroll 4
          for (size_t line = 0; line < kWideLines; ++line) {
            const __m256i four = broadcast_pair(codes + line * line_codes).raw;
            near[line] =
                _mm256_add_epi32(near[line], _mm256_madd_epi16(_mm256_maddubs_epi16(four, near_weights), ones));
            far[line] = _mm256_add_epi32(far[line], _mm256_madd_epi16(_mm256_maddubs_epi16(four, far_weights), ones));
          }
        }
      }

      for (size_t line = 0; line < kWideLines; ++line) {
        int32_t* const to = &tile[first_line + line][pass * kWideVectors * kLanes];
        const __m128i shift = _mm_cvtsi32_si128(surplus_bits);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_sra_epi32(near[line], shift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + kLanes), _mm256_sra_epi32(far[line], shift));
      }
    }
  }
}

void sum_byte_rows(TileSums* tiles, size_t tile_count, std::span<const ByteRowStep> steps, const ptrdiff_t* code_shifts,
                   size_t line_codes, int surplus_bits, const int32_t* starts) {
  if (line_codes == kChunkChannels) {
    return sum_byte_row_steps<kChunkChannels>(tiles, tile_count, steps, code_shifts, surplus_bits, starts);
  }
  sum_byte_row_steps<0>(tiles, tile_count, steps, code_shifts, surplus_bits, starts);
}

#endif

}  // namespace

// The steps of `steps` as bytes, and after them, the rows of what is left of their large pairs.
void TileSummer::add_byte_steps(std::vector<ByteRowStep>& byte_steps, std::span<const WideStep> steps) const {
  const int16_t* const words = wide_weights_->group(0);
  const size_t group = static_cast<size_t>(wide_ - words) / (wide_weights_->pass_words() * kWidePasses);
  const int8_t* const bytes = wide_weights_->group_bytes(group);
  const size_t pass_words = wide_weights_->pass_words();
  for (const WideStep& step : steps) {
    byte_steps.push_back({bytes + (step.weights - wide_), image_->bytes_at(step.codes), step.rows, step.line_codes,
                          step.pass_words, ByteRowStep::kEveryPass});
  }
  constexpr size_t kRowWords = 2 * kWideHalfRowWords;
  for (const WideWeights::ExtraRow& extra : wide_weights_->extra_rows(group)) {
    const size_t pass = extra.at / pass_words, at = extra.at % pass_words;
    for (const WideStep& step : steps) {
      const size_t first = static_cast<size_t>(step.weights - wide_);
      if (at < first || at >= first + step.rows * kRowWords) continue;
      const size_t row = (at - first) / kRowWords;
      byte_steps.push_back(
          {extra.weights.data(), image_->bytes_at(step.codes) + row * kRowChannels, 1, step.line_codes, 0, pass});
    }
  }
}

void TileSummer::sum_tiles(TileSums* tiles, const TilePlace* places, size_t count, size_t first_chunk,
                           size_t chunk_count, const int32_t* starts) const {
  if (bytes_ && !folded_weights_) return sum_byte_tiles(tiles, places, count, first_chunk, first_chunk + chunk_count);
  if (sum_ != &TileSummer::sum_wide<BytePixels> || image_ == nullptr) {
    for (size_t i = 0; i < count; ++i) sum(tiles[i], places[i].y, places[i].x, first_chunk, chunk_count);
    return;
  }
  sum_image_tiles(tiles, places, count, first_chunk, first_chunk + chunk_count, starts);
}

bool TileSummer::starts_tiles() const {
  return !bytes_ && sum_ == &TileSummer::sum_wide<BytePixels> && image_ != nullptr && surplus_bits_ == 0;
}

// Every tile that reads the widened image takes the steps of the first one, with its codes as many places further
// as the tile lies from that one in the image.
void TileSummer::sum_image_tiles(TileSums* tiles, const TilePlace* places, size_t count, size_t first_chunk,
                                 size_t end_chunk, const int32_t* starts) const {
  const ConvGeometry& geometry = reduction_.geometry;
  const auto codes_at = [&](const TilePlace& place) {
    return image_->at(0, geometry.top + place.y, geometry.left + place.x);
  };
  ImageSteps& plan = scratch_->image_steps;
  if (plan.owner != image_serial_ || plan.first_chunk != first_chunk || plan.end_chunk != end_chunk) {
    plan.steps.clear();
    plan.line_codes = add_image_steps(plan.steps, places[0].y, places[0].x, first_chunk, end_chunk);
    plan.owner = image_serial_;
    plan.origin = codes_at(places[0]);
    plan.first_chunk = first_chunk;
    plan.end_chunk = end_chunk;
    scratch_->image_byte_steps.clear();
    if (image_->has_bytes()) add_byte_steps(scratch_->image_byte_steps, plan.steps);
  }
  std::vector<ptrdiff_t>& shifts = scratch_->code_shifts;
  shifts.resize(count);
  for (size_t i = 0; i < count; ++i) shifts[i] = codes_at(places[i]) - plan.origin;
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  // Weights have bytes only where the build sums rows of bytes.
  if (image_->has_bytes()) {
    return sum_byte_rows(tiles, count, scratch_->image_byte_steps, shifts.data(), plan.line_codes, surplus_bits_,
                         starts);
  }
#endif
  sum_image_steps(tiles, count, plan.steps, shifts.data(), plan.line_codes, surplus_bits_, starts);
}

// The codes of a tile, widened first for all taps and chunks, so that every pass over the columns only broadcasts them.
template <typename Pixels>
void TileSummer::sum_wide(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  std::vector<WideStep>& steps = scratch_->steps;
  std::vector<WideCodes>& codes = scratch_->codes;
  std::vector<uint16_t>& folded_codes = scratch_->folded_codes;
  steps.clear();

  if constexpr (std::is_same_v<Pixels, BytePixels>) {
    if (image_) {
      const TilePlace place{y, x};
      return sum_image_tiles(&tile, &place, 1, first_chunk, end_chunk);
    }
    if (const std::vector<uint8_t>& channels = wide_weights_->folded_channels(); !channels.empty()) {
      // Taps in the order of their visits, and in each its channels, four to a row.
      const size_t line_codes = wide_weights_->folded_rows() * kRowChannels;
      folded_codes.assign(kTileLines * line_codes, 0);
      size_t next = 0;
      visit_steps<Pixels>(y, x, first_chunk, end_chunk, [&](const Pixels& pixels, size_t, size_t, size_t) {
        for (size_t line = 0; line < kTileLines; ++line) {
          const uint8_t* const from = pixels.channels(line, 0);
          for (size_t i = 0; i < channels.size(); ++i) folded_codes[line * line_codes + next + i] = from[channels[i]];
        }
        next += channels.size();
      });
      const size_t rows = wide_weights_->folded_rows();
      steps.push_back({wide_, folded_codes.data(), rows, line_codes, wide_weights_->pass_words()});
      return sum_wide_steps<0>(&tile, 1, steps, nullptr, surplus_bits_);
    }
  }

  const size_t chunks = reduction_.chunks();
  codes.resize(reduction_.taps.count() * (end_chunk - first_chunk));
  size_t step = 0;
  visit_steps<Pixels>(y, x, first_chunk, end_chunk, [&](const Pixels& pixels, size_t slot, size_t chunk, size_t rows) {
    WideCodes& widened = codes[step++];
    widen_codes(widened, pixels);
    steps.push_back({wide_ + (slot * chunks + chunk) * kWideStepWords, widened.front().front().data(), rows,
                     kChunkRows * kRowChannels, wide_weights_->pass_words()});
  });
  constexpr size_t kLines = std::is_same_v<Pixels, WholeWordPixels> ? kWordLines : kTileLines;
  sum_wide_steps<kChunkRows * kRowChannels, kLines>(&tile, 1, steps, nullptr, surplus_bits_);
}

namespace {

// The codes of a tile's lines in a ByteImage, one pixel after another.
struct CopiedPixels {
  HWY_INLINE const uint8_t* channels(size_t line, size_t row) const {
    return codes + line * kChunkChannels + row * kRowChannels;
  }

  const uint8_t* codes;
};

// The rows of one tap and chunk for every line. `kRows`, unless 0, is `rows`, so that the rows unroll and every code
// is read at a fixed distance from the first.
template <bool kHasRecipe, size_t kRows>
HWY_INLINE void add_byte_rows(Accumulators& sums, const uint8_t* codes, const int8_t* chunk, const RowRecipe& recipe,
                              size_t first_column, size_t rows) {
  if constexpr (kRows != 0) {
#pragma GCC unroll 8
    for (size_t row = 0; row < kRows; ++row)
      add_row<kHasRecipe>(sums, CopiedPixels{codes}, chunk, recipe, row, first_column);
  } else {
#pragma GCC unroll 1
    for (size_t row = 0; row < rows; ++row)
      add_row<kHasRecipe>(sums, CopiedPixels{codes}, chunk, recipe, row, first_column);
  }
}

// Asks for the cache lines of a tile's codes of one step, which lie in one run.
HWY_INLINE void prefetch_codes(const uint8_t* codes) {
  constexpr size_t kBytes = kTileLines * kChunkChannels;
  for (size_t byte = 0; byte < kBytes; byte += 64) __builtin_prefetch(codes + byte);
  __builtin_prefetch(codes + kBytes - 1);
}

// One tile, whose codes lie `code_shift` further than those that the steps name. A step of another chunk reads another
// depth block, far from the last, which the processor does not fetch ahead by itself; so the first pass asks for the
// next step's codes while it sums the current one.
template <bool kHasRecipe>
void sum_byte_steps(TileSums& tile, std::span<const ByteStep> steps, ptrdiff_t code_shift, const RowRecipe& recipe,
                    int surplus_bits) {
  for (size_t first_column = 0; first_column < kGroupColumns; first_column += kPassColumns) {
    Accumulators sums;
    for (auto& line : sums) std::fill_n(line, kPassVectors, simd::splat<int32_t>(0));
    for (size_t i = 0; i < steps.size(); ++i) {
      const ByteStep& step = steps[i];
      const uint8_t* const codes = step.codes + code_shift;
      if (first_column == 0 && i + 1 < steps.size()) prefetch_codes(steps[i + 1].codes + code_shift);
      if (step.rows == kChunkRows) {
        add_byte_rows<kHasRecipe, kChunkRows>(sums, codes, step.weights, recipe, first_column, kChunkRows);
      } else {
        add_byte_rows<kHasRecipe, 0>(sums, codes, step.weights, recipe, first_column, step.rows);
      }
    }
#pragma GCC unroll 8
    for (size_t line = 0; line < kTileLines; ++line) {
      for (size_t v = 0; v < kPassVectors; ++v) {
        const auto sum = kHasRecipe ? simd::ShiftRightSame(sums[line][v], surplus_bits) : sums[line][v];
        simd::store_as(sum, &tile[line][first_column + v * kLanes]);
      }
    }
  }
}

// Two groups of columns side by side: for each row, two vectors of weights of the near group and two of the far one,
// each code that a line broadcasts serving all four.
constexpr size_t kPairVectors = 2 * kPassVectors;

// Lines of tiles summed over the columns of two groups at once, each line `shifts` further than the codes that the
// steps name. The sums of line l go to `to[l]` and `far_to[l]`, one row of a tile of each group.
struct PairedLines {
  const ptrdiff_t* shifts;
  int32_t* const* to;
  int32_t* const* far_to;
  const int32_t* starts;  // of the sums of each group's columns, or null for 0
  const int32_t* far_starts;
};

template <bool kHasRecipe, size_t kLines>
HWY_INLINE void add_paired_row(simd::Vector<int32_t> (&sums)[kLines][kPairVectors], const uint8_t* const* codes,
                               const int8_t* chunk, ptrdiff_t far_weights, const RowRecipe& recipe,
                               const RowRecipe& far_recipe, size_t row) {
  simd::Vector<int8_t> weights[kPairVectors];
  for (size_t v = 0; v < kPassVectors; ++v) {
    weights[v] = load_weights<kHasRecipe>(chunk, recipe, row, v * kLanes * kRowChannels);
    weights[kPassVectors + v] =
        load_weights<kHasRecipe>(chunk + far_weights, far_recipe, row, v * kLanes * kRowChannels);
  }
  for (size_t line = 0; line < kLines; ++line) {
    const auto line_codes = simd::splat_word(codes[line] + row * kRowChannels);
    for (size_t v = 0; v < kPairVectors; ++v) sums[line][v] = simd::dot_u8_s8(sums[line][v], line_codes, weights[v]);
  }
}

// One pass of `kLines` lines. As for single tiles, the codes of each line's next step are asked for ahead.
template <bool kHasRecipe, size_t kLines>
void sum_paired_steps(std::span<const ByteStep> steps, ptrdiff_t far_weights, const RowRecipe& recipe,
                      const RowRecipe& far_recipe, int surplus_bits, const PairedLines& lines) {
  simd::Vector<int32_t> sums[kLines][kPairVectors];
  for (size_t v = 0; v < kPairVectors; ++v) {
    const int32_t* const starts = v < kPassVectors ? lines.starts : lines.far_starts;
    const auto start = starts ? simd::load(starts + v % kPassVectors * kLanes) : simd::splat<int32_t>(0);
    for (size_t line = 0; line < kLines; ++line) sums[line][v] = start;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const ByteStep& step = steps[i];
    const uint8_t* codes[kLines];
    for (size_t line = 0; line < kLines; ++line) codes[line] = step.codes + lines.shifts[line];
    if (i + 1 < steps.size()) {
      for (size_t line = 0; line < kLines; line += 2) __builtin_prefetch(steps[i + 1].codes + lines.shifts[line]);
      __builtin_prefetch(steps[i + 1].codes + lines.shifts[kLines - 1] + kChunkChannels - 1);
    }
    if (step.rows == kChunkRows) {
#pragma GCC unroll 8
      for (size_t row = 0; row < kChunkRows; ++row) {
        add_paired_row<kHasRecipe>(sums, codes, step.weights, far_weights, recipe, far_recipe, row);
      }
    } else {
#pragma GCC unroll 1
      for (size_t row = 0; row < step.rows; ++row) {
        add_paired_row<kHasRecipe>(sums, codes, step.weights, far_weights, recipe, far_recipe, row);
      }
    }
  }
  for (size_t line = 0; line < kLines; ++line) {
    for (size_t v = 0; v < kPairVectors; ++v) {
      const auto sum = kHasRecipe ? simd::ShiftRightSame(sums[line][v], surplus_bits) : sums[line][v];
      int32_t* const to = v < kPassVectors ? lines.to[line] : lines.far_to[line];
      simd::store_as(sum, to + v % kPassVectors * kLanes);
    }
  }
}

}  // namespace

void TileSummer::sum_bytes(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  const TilePlace place{y, x};
  sum_byte_tiles(&tile, &place, 1, first_chunk, end_chunk);
}

// As with widened codes, every tile takes the steps of the first one, its codes as far from that one's as the tile
// lies from it in the image.
const ByteSteps& TileSummer::byte_plan(const TilePlace& first, size_t first_chunk, size_t end_chunk) const {
  ByteSteps& plan = *byte_steps_;
  if (plan.owner != byte_serial_ || plan.first_chunk != first_chunk || plan.end_chunk != end_chunk) {
    const size_t slot_stride = reduction_.layout.slot_stride();
    const size_t chunk_stride = reduction_.layout.chunk_stride();
    plan.steps.clear();
    visit_places(first.y, first.x, first_chunk, end_chunk,
                 [&](size_t row, size_t column, size_t depth_block, size_t slot, size_t chunk, size_t rows) {
                   plan.steps.push_back({weights_ + slot * slot_stride + chunk * chunk_stride,
                                         bytes_->at(depth_block, row, column), rows});
                 });
    plan.owner = byte_serial_;
    plan.origin = byte_codes_at(first);
    plan.first_chunk = first_chunk;
    plan.end_chunk = end_chunk;
  }
  return plan;
}

const uint8_t* TileSummer::byte_codes_at(const TilePlace& place) const {
  return bytes_->at(0, reduction_.geometry.top + place.y, reduction_.geometry.left + place.x);
}

void TileSummer::sum_byte_tiles(TileSums* tiles, const TilePlace* places, size_t count, size_t first_chunk,
                                size_t end_chunk) const {
  const ByteSteps& plan = byte_plan(places[0], first_chunk, end_chunk);
  for (size_t i = 0; i < count; ++i) {
    const ptrdiff_t shift = byte_codes_at(places[i]) - plan.origin;
    if (has_recipe_) {
      sum_byte_steps<true>(tiles[i], plan.steps, shift, recipe_, surplus_bits_);
    } else {
      sum_byte_steps<false>(tiles[i], plan.steps, shift, recipe_, surplus_bits_);
    }
  }
}

namespace {

// The codes of a tile's lines in a folded ByteImage: each line's (tap, channel) pairs lie a pixel after the last's.
struct FoldedPixels {
  HWY_INLINE const uint8_t* channels(size_t line, size_t row) const {
    return codes + line * pixel_bytes + row * kRowChannels;
  }

  const uint8_t* codes;
  size_t pixel_bytes;
};

}  // namespace

// Folded weights hold all the taps of a row, so that a tile takes a step for each row of taps, not for each tap.
void TileSummer::sum_folded(TileSums& tile, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const {
  const ConvGeometry& geometry = reduction_.geometry;
  const size_t rows = bytes_->tap_row_rows();
  const size_t tap_rows = end_chunk > first_chunk ? reduction_.taps.height : 0;
  for (size_t first_column = 0; first_column < kGroupColumns; first_column += kPassColumns) {
    Accumulators sums;
    for (auto& line : sums) std::fill_n(line, kPassVectors, simd::splat<int32_t>(0));
    for (size_t tap_row = 0; tap_row < tap_rows; ++tap_row) {
      const FoldedPixels pixels{bytes_->at(0, geometry.top + y + tap_row * geometry.dilation_height, geometry.left + x),
                                bytes_->pixel_bytes()};
      const int8_t* const weights = folded_weights_ + tap_row * rows * kRowBytes;
      for (size_t row = 0; row < rows; ++row) add_row<false>(sums, pixels, weights, recipe_, row, first_column);
    }
    for (size_t line = 0; line < kTileLines; ++line) {
      for (size_t v = 0; v < kPassVectors; ++v) simd::store_as(sums[line][v], &tile[line][first_column + v * kLanes]);
    }
  }
}

bool TileSummer::pairs_with(const TileSummer& far) const {
  const auto sums_bytes = [](const TileSummer& summer) { return summer.sum_ == &TileSummer::sum_bytes; };
  return kPairVectors * kLanes == 2 * kGroupColumns && sums_bytes(*this) && sums_bytes(far) && bytes_ == far.bytes_ &&
         &reduction_ == &far.reduction_ && has_recipe_ == far.has_recipe_ && surplus_bits_ == far.surplus_bits_;
}

// Up to three tiles at a time, whose 24 lines take four passes of six.
void TileSummer::sum_tile_pairs(const TileSummer& far, TileSums* tiles, TileSums* far_tiles, const TilePlace* places,
                                size_t count, size_t first_chunk, size_t chunk_count, const int32_t* starts,
                                const int32_t* far_starts) const {
  constexpr size_t kTogether = 3;
  constexpr size_t kPassLines = 6;
  const ByteSteps& plan = byte_plan(places[0], first_chunk, first_chunk + chunk_count);
  const ptrdiff_t far_weights = far.weights_ - weights_;
  for (size_t first = 0; first < count; first += kTogether) {
    const size_t lines = std::min(kTogether, count - first) * kTileLines;
    std::array<ptrdiff_t, kTogether * kTileLines> shifts;
    std::array<int32_t*, kTogether * kTileLines> to, far_to;
    for (size_t line = 0; line < lines; line += kTileLines) {
      const size_t tile = first + line / kTileLines;
      const ptrdiff_t shift = byte_codes_at(places[tile]) - plan.origin;
      for (size_t i = 0; i < kTileLines; ++i) {
        shifts[line + i] = shift + i * kChunkChannels;
        to[line + i] = tiles[tile][i].data();
        far_to[line + i] = far_tiles[tile][i].data();
      }
    }
    for (size_t line = 0; line < lines;) {
      // 8 lines take two passes of four, 16 two of six and one of four.
      const size_t left = lines - line;
      const size_t pass_lines = left >= kPassLines && left != 2 * 4 ? kPassLines : 4;
      const PairedLines pass{&shifts[line], &to[line], &far_to[line], starts, far_starts};
      if (pass_lines == kPassLines) {
        if (has_recipe_) {
          sum_paired_steps<true, kPassLines>(plan.steps, far_weights, recipe_, far.recipe_, surplus_bits_, pass);
        } else {
          sum_paired_steps<false, kPassLines>(plan.steps, far_weights, recipe_, far.recipe_, surplus_bits_, pass);
        }
      } else if (has_recipe_) {
        sum_paired_steps<true, 4>(plan.steps, far_weights, recipe_, far.recipe_, surplus_bits_, pass);
      } else {
        sum_paired_steps<false, 4>(plan.steps, far_weights, recipe_, far.recipe_, surplus_bits_, pass);
      }
      line += pass_lines;
    }
  }
}

void TileSummer::add_word_offsets(std::array<int64_t, kGroupColumns>& sums, size_t first_chunk,
                                  size_t chunk_count) const {
  const int64_t* const first = word_offsets_ + first_chunk * kGroupColumns;
  const int64_t* const end = first + chunk_count * kGroupColumns;
  for (size_t column = 0; column < kGroupColumns; ++column) sums[column] += end[column] - first[column];
}

template <bool kHasRecipe>
void TileSummer::recipe_row(int8_t* bytes, size_t slot, size_t chunk, size_t row) const {
  const int8_t* const weights =
      weights_ + slot * reduction_.layout.slot_stride() + chunk * reduction_.layout.chunk_stride();
  for (size_t byte = 0; byte < kRowBytes; byte += simd::kLanes<int8_t>) {
    simd::store_as(load_weights<kHasRecipe>(weights, recipe_, row, byte), bytes + byte);
  }
}

// The 32 columns of four weights of a row, as the sums read them.
void TileSummer::row_bytes(int8_t* bytes, size_t slot, size_t chunk, size_t row) const {
  has_recipe_ ? recipe_row<true>(bytes, slot, chunk, row) : recipe_row<false>(bytes, slot, chunk, row);
}

namespace {

// Weight `input` of `column` in `row` of the step that starts `step` words into each pass of a group, whose passes
// are `pass_words` apart. Folded weights are one step of all the folded rows.
void put_wide_weight(int16_t* group, size_t pass_words, size_t step, size_t row, size_t column, size_t input,
                     int8_t weight) {
  const size_t pass = column / (kWideVectors * kLanes);
  const size_t vector = column / kLanes % kWideVectors;
  const size_t half_row = row * 2 + input / 2;
  group[pass * pass_words + step + half_row * kWideHalfRowWords + vector * kWideHalfRowWords / 2 + column % kLanes * 2 +
        input % 2] = weight;
}

}  // namespace

void TileSummer::widen(int16_t* to, int32_t* column_sums, int32_t* magnitudes) const {
  const size_t pass_words = reduction_.taps.count() * reduction_.chunks() * kWideStepWords;
  for (size_t slot = 0; slot < reduction_.taps.count(); ++slot) {
    for (size_t chunk = 0; chunk < reduction_.chunks(); ++chunk) {
      const size_t step = (slot * reduction_.chunks() + chunk) * kWideStepWords;
      const size_t rows = std::min(kChunkRows, reduction_.rows - chunk * kChunkRows);
      for (size_t row = 0; row < rows; ++row) {
        alignas(64) int8_t bytes[kRowBytes];
        row_bytes(bytes, slot, chunk, row);
        for (size_t column = 0; column < kGroupColumns; ++column) {
          for (size_t input = 0; input < kRowChannels; ++input) {
            const int8_t weight = bytes[column * kRowChannels + input];
            put_wide_weight(to, pass_words, step, row, column, input, weight);
            column_sums[chunk * kGroupColumns + column] += weight;
            magnitudes[chunk * kGroupColumns + column] += std::abs(weight);
          }
        }
      }
    }
  }
}

// In the order in which the sums visit the taps; each row of taps from a row of weights of its own if `tap_row_rows`.
void TileSummer::widen_folded(int16_t* to, const std::vector<uint8_t>& channels, size_t tap_row_rows) const {
  const size_t folded_rows = tap_row_rows != 0 ? reduction_.taps.height * tap_row_rows
                                               : ceil_div(reduction_.taps.count() * channels.size(), kRowChannels);
  size_t next = 0;
  for (size_t tap_row = 0; tap_row < reduction_.taps.height; ++tap_row) {
    if (tap_row_rows != 0) next = tap_row * tap_row_rows * kRowChannels;
    for (size_t tap_column = 0; tap_column < reduction_.taps.width; ++tap_column) {
      alignas(64) int8_t bytes[kRowBytes];
      row_bytes(bytes, reduction_.taps.slot(tap_row, tap_column), 0, 0);
      for (const uint8_t channel : channels) {
        for (size_t column = 0; column < kGroupColumns; ++column) {
          put_wide_weight(to, folded_rows * kWideRowWords / kWidePasses, 0, next / kRowChannels, column,
                          next % kRowChannels, bytes[column * kRowChannels + channel]);
        }
        ++next;
      }
    }
  }
}

size_t WideWeights::pass_words() const { return group_words_ / kWidePasses; }

bool WideWeights::pays() { return kWidensWeights; }

// Folded weights take no more rows than the taps and chunks of plain ones.
WideWeights::WideWeights(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t groups) {
  reserve(reduction, groups);
  make(reduction, in, weights, groups);
}

void WideWeights::reserve(const Reduction& reduction, size_t groups) {
  const size_t words = groups * reduction.taps.count() * reduction.chunks() * kWideChunkWords;
  words_.reserve(words);
  bytes_.reserve(words);
  word_offsets_.reserve(groups * (reduction.chunks() + 1) * kGroupColumns);
  folded_channels_.reserve(kRowChannels);
  column_sums_.reserve(reduction.chunks() * kGroupColumns);
  magnitudes_.reserve(reduction.chunks() * kGroupColumns);
  extra_rows_.reserve(groups * reduction.taps.count() * reduction.rows * kWidePasses / 8);
  extra_starts_.reserve(groups + 1);
}

void WideWeights::make(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t groups) {
  chunks_ = reduction.chunks();
  group_words_ = reduction.taps.count() * reduction.chunks() * kWideChunkWords;
  word_chunks_ = 0;
  folded_channels_.clear();
  folded_rows_ = 0;
  tap_row_rows_ = 0;
  bytes_.clear();
  extra_rows_.clear();
  extra_starts_.clear();
  const auto summer = [&](size_t group) { return TileSummer(reduction, in, weights, group); };

  // A channel whose weights are all zero adds nothing, whatever its codes.
  const bool may_fold = reduction.rows == 1 && reduction.chunks() == 1 && !reduction.kind.has_16_bit_input();
  if (may_fold && reduction.taps.count() > 1) {
    std::array<bool, kRowChannels> is_used = {};
    for (size_t group = 0; group < groups; ++group) {
      const TileSummer summer_of_group = summer(group);
      for (size_t slot = 0; slot < reduction.taps.count(); ++slot) {
        alignas(64) int8_t bytes[kRowBytes];
        summer_of_group.row_bytes(bytes, slot, 0, 0);
        for (size_t byte = 0; byte < kRowBytes; ++byte) is_used[byte % kRowChannels] |= bytes[byte] != 0;
      }
    }
    for (size_t channel = 0; channel < kRowChannels; ++channel) {
      if (is_used[channel]) folded_channels_.push_back(static_cast<uint8_t>(channel));
    }
    if (folded_channels_.size() == kRowChannels) folded_channels_.clear();
    folded_rows_ = ceil_div(reduction.taps.count() * folded_channels_.size(), kRowChannels);
    const bool reads_neighbours =
        reduction.phases() == 1 && reduction.geometry.dilation_width == 1 && !reduction.is_grouped;
    if (!folded_channels_.empty() && reads_neighbours) {
      tap_row_rows_ = ceil_div(reduction.taps.width * folded_channels_.size(), kRowChannels);
      folded_rows_ = reduction.taps.height * tap_row_rows_;
    }
    if (!folded_channels_.empty()) group_words_ = folded_rows_ * kWideRowWords;
  }

  words_.assign(groups * group_words_, 0);  // padding included, which the widening leaves
  word_offsets_.assign(folded_channels_.empty() ? groups * (chunks_ + 1) * kGroupColumns : 0, 0);
  int32_t largest = 0;  // The largest sum of the magnitudes of one column's weights in one chunk.
  for (size_t group = 0; group < groups; ++group) {
    int16_t* const to = words_.data() + group * group_words_;
    const TileSummer summer_of_group = summer(group);
    if (folded_channels_.empty()) {
      column_sums_.assign(chunks_ * kGroupColumns, 0);
      magnitudes_.assign(chunks_ * kGroupColumns, 0);
      summer_of_group.widen(to, column_sums_.data(), magnitudes_.data());
      for (const int32_t magnitude : magnitudes_) largest = std::max(largest, magnitude);
      // Every widened weight is a multiple of the surplus, and so is every sum of them.
      int64_t* const offsets = word_offsets_.data() + group * (chunks_ + 1) * kGroupColumns;
      for (size_t i = 0; i < column_sums_.size(); ++i) {
        offsets[i + kGroupColumns] = offsets[i] + int64_t{column_sums_[i] >> summer_of_group.surplus_bits_} * 32768;
      }
    } else {
      summer_of_group.widen_folded(to, folded_channels_, tap_row_rows_);
    }
  }
  // A code less 32768 is at most 32768 from 0, so a sum of whole words stays within 32 bits over as many chunks as
  // keep the magnitudes of each column's weights within 65535.
  if (folded_channels_.empty()) word_chunks_ = 65535 / std::max(largest, 1);
  if (folded_channels_.empty() && !reduction.kind.has_16_bit_input() && !reduction.is_grouped) {
    make_bytes(reduction, in, weights, groups);
  }
}

void WideWeights::make_bytes(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t groups) {
  if constexpr (!kHasByteRows) return;
  static_assert(kWideHalfRowWords * 2 == std::tuple_size_v<decltype(ExtraRow::weights)> || !kHasByteRows);
  constexpr size_t kPassColumns = kWideVectors * kLanes;
  constexpr int kLargestPair = 128;
  const size_t pass_words = reduction.taps.count() * reduction.chunks() * kWideStepWords;
  bytes_.resize(words_.size());
  extra_starts_.push_back(0);
  // Each row of what is left costs another row of sums; beyond one in eight, words cost less.
  const size_t rows = groups * reduction.taps.count() * reduction.rows * kWidePasses;
  const auto give_up = [&] {
    bytes_.clear();
    extra_rows_.clear();
    extra_starts_.clear();
  };
  for (size_t group = 0; group < groups; ++group) {
    const TileSummer summer_of_group(reduction, in, weights, group);
    int8_t* const to = bytes_.data() + group * group_words_;
    for (size_t slot = 0; slot < reduction.taps.count(); ++slot) {
      for (size_t chunk = 0; chunk < reduction.chunks(); ++chunk) {
        const size_t step = (slot * reduction.chunks() + chunk) * kWideStepWords;
        for (size_t row = 0; row < std::min(kChunkRows, reduction.rows - chunk * kChunkRows); ++row) {
          alignas(64) int8_t row_weights[kRowBytes];
          summer_of_group.row_bytes(row_weights, slot, chunk, row);
          for (size_t pass = 0; pass < kWidePasses; ++pass) {
            const int8_t* const from = row_weights + pass * kPassColumns * kRowChannels;
            bool is_small = true;
            for (size_t i = 0; i < kPassColumns * kRowChannels; i += 2) {
              is_small &= std::abs(from[i]) + std::abs(from[i + 1]) <= kLargestPair;
            }
            // Halves of weights of at most 128 make pairs of at most 128, and so do the rest.
            ExtraRow extra{.at = pass * pass_words + step + row * 2 * kWideHalfRowWords, .weights = {}};
            for (size_t i = 0; i < kPassColumns * kRowChannels; ++i) {
              const int8_t kept = is_small ? from[i] : static_cast<int8_t>(from[i] / 2);
              to[extra.at + i] = kept;
              extra.weights[i] = static_cast<int8_t>(from[i] - kept);
            }
            if (is_small) continue;
            if ((extra_rows_.size() + 1) * 8 > rows) return give_up();
            extra_rows_.push_back(extra);
          }
        }
      }
    }
    extra_starts_.push_back(extra_rows_.size());
  }
}

namespace {

// The rows and columns of the input that the tiles of `out_rows` rows of an output `out_width` wide read, from the
// first that they read.
struct ReadExtent {
  size_t rows;
  size_t columns;
};

ReadExtent read_extent(const Reduction& reduction, size_t out_rows, size_t out_width) {
  const ConvGeometry& geometry = reduction.geometry;
  const size_t last_rows = (reduction.taps.height - 1) >> reduction.kind.folds_rows();
  const size_t last_columns = (reduction.taps.width - 1) >> reduction.kind.folds_columns();
  return {out_rows + last_rows * geometry.dilation_height,
          geometry.left + round_up(out_width, kTileLines) + last_columns * geometry.dilation_width};
}

}  // namespace

bool WideImage::fits(const Reduction& reduction, const WideWeights* wide) {
  if (wide && wide->folds_tap_rows()) return true;
  return wide && wide->folded_channels().empty() && !reduction.kind.has_16_bit_input() && !reduction.is_grouped &&
         (reduction.taps.count() > 1 || reduction.phases() == 1);
}

void WideImage::widen(const Reduction& reduction, const crouton_desc& in, size_t first_row, size_t end_row,
                      size_t out_width, const WideWeights& wide) {
  const ConvGeometry& geometry = reduction.geometry;
  first_row_ = geometry.top + first_row;
  const ReadExtent extent = read_extent(reduction, end_row - first_row, out_width);
  rows_ = extent.rows;
  columns_ = extent.columns;
  const size_t depth_blocks = reduction.chunks() * reduction.phases();
  depth_blocks_ = depth_blocks;
  keeps_pixels_whole_ = reduction.taps.count() == 1;
  const std::vector<uint8_t>& channels = wide.folded_channels();
  // A row of taps ends in a row of weights whose last pairs are zero; the codes that meet them lie at most one row of
  // weights past the image.
  const size_t tail = wide.folds_tap_rows() ? wide.tap_row_rows() * kRowChannels : 0;
  pixel_codes_ = wide.folds_tap_rows() ? channels.size() : kChunkChannels;
  // Kept as large as it has been, since the convolutions that share it take turns with it.
  codes_.resize(std::max(codes_.size(), depth_blocks * rows_ * columns_ * pixel_codes_ + tail + kLineCodes));
  first_code_ = bytes_to_line(codes_.data()) / sizeof(uint16_t);
  has_bytes_ = wide.has_bytes();
  if (has_bytes_) {
    bytes_.resize(std::max(bytes_.size(), codes_.size() + kCacheLine));
    first_byte_ = bytes_to_line(bytes_.data());
  }

  // The tiles read a column beyond the last block in that block.
  const size_t last_block_column = (geometry.left + in.width - 1) / BytePixels::kBlockColumns;
  for (size_t depth_block = 0; depth_block < depth_blocks; ++depth_block) {
    for (size_t row = first_row_; row < first_row_ + rows_; ++row) {
      uint16_t* to = codes_.data() + first_code_ + offset(depth_block, row, 0);
      const size_t column_step = keeps_pixels_whole_ ? depth_blocks * pixel_codes_ : pixel_codes_;
      for (size_t first = 0; first < columns_; first += BytePixels::kBlockColumns) {
        const size_t block_column = std::min(first / BytePixels::kBlockColumns, last_block_column);
        const uint8_t* codes =
            in.block<const uint8_t>(row / kBlockRows, block_column, depth_block) + row % kBlockRows * kBlockRowBytes;
        const size_t end = std::min(columns_, first + BytePixels::kBlockColumns);
        if (wide.folds_tap_rows() && channels.size() == 1 && end - first == BytePixels::kBlockColumns) {
          store_channel_of_pixels(to, codes, channels[0]);
          to += BytePixels::kBlockColumns;
          continue;
        }
        for (size_t column = first; column < end; ++column, codes += kChunkChannels, to += column_step) {
          if (wide.folds_tap_rows()) {
            for (size_t i = 0; i < channels.size(); ++i) to[i] = codes[channels[i]];
            continue;
          }
          if (has_bytes_) {
            std::memcpy(bytes_.data() + first_byte_ + (to - (codes_.data() + first_code_)), codes, kChunkChannels);
            continue;
          }
          for (size_t i = 0; i < kChunkChannels; i += simd::kLanes<uint16_t>) {
            simd::store_as(simd::load_as<uint16_t>(codes + i), to + i);
          }
        }
      }
    }
  }
}

// At most a chunk's channels for each pixel, and a row of weights of pairs past the image that meet its zero pairs,
// where each row of taps folds fewer than four channels into about as many rows of weights as it has taps.
void WideImage::reserve(const Reduction& reduction, size_t out_height, size_t out_width) {
  const ReadExtent extent = read_extent(reduction, out_height, out_width);
  const size_t codes = reduction.chunks() * reduction.phases() * extent.rows * extent.columns * kChunkChannels +
                       (reduction.taps.width + 1) * kRowChannels;
  codes_.reserve(codes + kLineCodes);
  bytes_.reserve(codes + kLineCodes + kCacheLine);
}

bool ByteImage::fits(const Reduction& reduction) {
  return simd::kHasExactByteDot && !reduction.kind.has_16_bit_input() && !reduction.is_grouped;
}

bool ByteImage::fits_planes(const Reduction& reduction, size_t groups) {
  return reduction.kind.has_16_bit_input() && !reduction.is_grouped && reduction.taps.count() * groups > 1;
}

// Calls copy_row(to, codes, columns) for each row of each block that the image holds, with the first of its columns
// in the image and in the block, and how many of them the image holds.
template <size_t kPixelBytes, size_t kBlockColumns, typename CopyRow>
void ByteImage::copy_with(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width,
                          CopyRow copy_row) {
  const ConvGeometry& geometry = reduction.geometry;
  first_row_ = geometry.top;
  const ReadExtent extent = read_extent(reduction, out_height, out_width);
  rows_ = extent.rows;
  columns_ = extent.columns;
  pixel_bytes_ = kPixelBytes;
  tap_row_rows_ = 0;
  const size_t depth_blocks = reduction.chunks() * reduction.phases();
  reserve(depth_blocks * rows_ * columns_ * kPixelBytes);

  // The tiles read a column beyond the last block in that block.
  const size_t last_block_column = (geometry.left + in.width - 1) / kBlockColumns;
  for (size_t depth_block = 0; depth_block < depth_blocks; ++depth_block) {
    for (size_t row = first_row_; row < first_row_ + rows_; ++row) {
      uint8_t* const to = copied_first() + (depth_block * rows_ + row - first_row_) * columns_ * kPixelBytes;
      for (size_t first = 0; first < columns_; first += kBlockColumns) {
        const size_t block_column = std::min(first / kBlockColumns, last_block_column);
        const uint8_t* const codes =
            in.block<const uint8_t>(row / kBlockRows, block_column, depth_block) + row % kBlockRows * kBlockRowBytes;
        copy_row(to + first * kPixelBytes, codes, std::min(columns_ - first, kBlockColumns));
      }
    }
  }
}

void ByteImage::reserve(size_t bytes) {
  // Kept as large as it has been, since the convolutions that share it take turns with it.
  codes_.resize(std::max(codes_.size(), bytes + kCacheLine));
  first_ = codes_.data() + bytes_to_line(codes_.data());
  refers_ = false;
}

uint8_t* ByteImage::copied_first() { return codes_.data() + (first_ - codes_.data()); }

bool ByteImage::refer(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width) {
  const ConvGeometry& geometry = reduction.geometry;
  const size_t depth_blocks = reduction.chunks();
  if (reduction.taps.count() != 1 || reduction.phases() != 1 || geometry.left != 0 || out_height == 0 ||
      depth_blocks == 0) {
    return false;
  }
  const size_t first_block_row = geometry.top / kBlockRows;
  const size_t block_rows = (geometry.top + out_height - 1) / kBlockRows + 1 - first_block_row;
  const size_t block_columns = ceil_div(out_width, BytePixels::kBlockColumns);
  const auto block = [&](size_t row, size_t column, size_t depth_block) {
    return in.block<const uint8_t>(first_block_row + row, column, depth_block);
  };
  const uint8_t* const first = block(0, 0, 0);
  const std::array<ptrdiff_t, 3> strides = {block_rows > 1 ? block(1, 0, 0) - first : 0,
                                            block_columns > 1 ? block(0, 1, 0) - first : 0,
                                            depth_blocks > 1 ? block(0, 0, 1) - first : 0};
  for (size_t row = 0; row < block_rows; ++row) {
    for (size_t column = 0; column < block_columns; ++column) {
      for (size_t depth_block = 0; depth_block < depth_blocks; ++depth_block) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(row) * strides[0] + static_cast<ptrdiff_t>(column) * strides[1] +
                             static_cast<ptrdiff_t>(depth_block) * strides[2];
        if (block(row, column, depth_block) != first + at) return false;
      }
    }
  }
  first_ = first;
  first_row_ = geometry.top;
  block_strides_ = strides;
  refers_ = true;
  pixel_bytes_ = kChunkChannels;
  tap_row_rows_ = 0;
  return true;
}

namespace {

// The channels of the first row of weights that some group's weights of some tap do not leave at zero, if all that a
// tile sums is that row; none if those are all four.
struct MetChannels {
  std::array<uint8_t, kRowChannels> channels = {};
  size_t count = 0;
};

MetChannels channels_met(const Reduction& reduction, const int8_t* weights, size_t groups) {
  if (reduction.rows != 1 || reduction.chunks() != 1) return {};
  alignas(64) std::array<int8_t, kRowBytes> any = {};
  for (size_t group = 0; group < groups; ++group) {
    for (size_t slot = 0; slot < reduction.taps.count(); ++slot) {
      const int8_t* const row = weights + reduction.layout.row_offset(group, slot, 0);
      for (size_t byte = 0; byte < kRowBytes; byte += simd::kLanes<int8_t>) {
        simd::store_as(simd::load(&any[byte]) | simd::load(row + byte), &any[byte]);
      }
    }
  }
  MetChannels met;
  for (size_t channel = 0; channel < kRowChannels; ++channel) {
    bool is_met = false;
    for (size_t byte = channel; byte < kRowBytes; byte += kRowChannels) is_met |= any[byte] != 0;
    if (is_met) met.channels[met.count++] = static_cast<uint8_t>(channel);
  }
  if (met.count == 0) met.count = 1;  // channel 0, which adds nothing either
  return met.count < kRowChannels ? met : MetChannels{};
}

}  // namespace

bool ByteImage::copy_folded(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width,
                            const int8_t* weights, size_t groups) {
  const ConvGeometry& geometry = reduction.geometry;
  const FilterTaps& taps = reduction.taps;
  const bool reads_neighbours = fits(reduction) && reduction.phases() == 1 && geometry.dilation_width == 1 &&
                                reduction.kind.weight_format() == WeightFormat::Int8 && geometry.group_width == 0;
  tap_row_rows_ = 0;
  if (!reads_neighbours || taps.width < 2) return false;
  const MetChannels channels = channels_met(reduction, weights, groups);
  const size_t pixel_bytes = channels.count;
  const size_t tap_row_rows = ceil_div(taps.width * pixel_bytes, kRowChannels);
  if (pixel_bytes == 0 || tap_row_rows >= taps.width) return false;

  first_row_ = geometry.top;
  // The columns that the taps reach, and after them as many pixels as the pairs that pad a row of weights reach.
  const ReadExtent extent = read_extent(reduction, out_height, out_width);
  rows_ = extent.rows;
  const size_t columns = extent.columns;
  columns_ = columns + ceil_div(tap_row_rows * kRowChannels, pixel_bytes);
  pixel_bytes_ = pixel_bytes;
  tap_row_rows_ = tap_row_rows;
  reserve(rows_ * columns_ * pixel_bytes);

  // The tiles read a column beyond the last block in that block, as they read the blocks themselves.
  constexpr size_t kBlockColumns = BytePixels::kBlockColumns;
  const size_t last_block_column = (geometry.left + in.width - 1) / kBlockColumns;
  const std::array<uint8_t, kRowChannels> met = channels.channels;
  const uint8_t only = met[0];
  // Block by block, each read from its start to its end.
  const size_t row_bytes = columns_ * pixel_bytes;
  const size_t end_row = first_row_ + rows_;
  for (size_t block_row = first_row_ / kBlockRows; block_row * kBlockRows < end_row; ++block_row) {
    const size_t first = std::max(block_row * kBlockRows, first_row_);
    const size_t end = std::min((block_row + 1) * kBlockRows, end_row);
    void* const* const blocks = in.block_table + block_row * in.row_blocks;
    for (size_t first_column = 0; first_column < columns; first_column += kBlockColumns) {
      const size_t block_column = std::min(first_column / kBlockColumns, last_block_column);
      const auto* const block = static_cast<const uint8_t*>(blocks[block_column * in.depth_blocks]);
      const size_t count = std::min(columns - first_column, kBlockColumns);
      for (size_t row = first; row < end; ++row) {
        const uint8_t* const codes = block + row % kBlockRows * kBlockRowBytes;
        uint8_t* const to = copied_first() + (row - first_row_) * row_bytes + first_column * pixel_bytes;
        if (pixel_bytes == 1 && count == kBlockColumns) {
          store_channel_of_pixels(to, codes, only);
          continue;
        }
        for (size_t column = 0; column < count; ++column) {
          for (size_t i = 0; i < pixel_bytes; ++i)
            to[column * pixel_bytes + i] = codes[column * kChunkChannels + met[i]];
        }
      }
    }
  }
  for (size_t row = 0; row < rows_; ++row) {
    uint8_t* const codes = copied_first() + row * row_bytes;
    std::fill(codes + columns * pixel_bytes, codes + row_bytes, 0);
  }

  // Pair p of a row of taps is channel p % pixel_bytes of its tap p / pixel_bytes. Each column's four weights of a row
  // are a word, so a pair moves one byte of every word to another.
  folded_group_rows_ = taps.height * tap_row_rows;
  folded_weights_.assign(groups * folded_group_rows_ * kRowBytes + kCacheLine, 0);
  folded_first_ = bytes_to_line(folded_weights_.data());
  for (size_t group = 0; group < groups; ++group) {
    int8_t* const folded = folded_weights_.data() + folded_first_ + group * folded_group_rows_ * kRowBytes;
    for (size_t tap_row = 0; tap_row < taps.height; ++tap_row) {
      for (size_t pair = 0; pair < taps.width * pixel_bytes; ++pair) {
        const int8_t* const row =
            weights + reduction.layout.row_offset(group, taps.slot(tap_row, pair / pixel_bytes), 0);
        int8_t* const to = folded + (tap_row * tap_row_rows + pair / kRowChannels) * kRowBytes;
        const int from_shift = 8 * met[pair % pixel_bytes], to_shift = 8 * static_cast<int>(pair % kRowChannels);
        for (size_t byte = 0; byte < kRowBytes; byte += simd::kLanes<int8_t>) {
          const auto words = simd::bit_cast<uint32_t>(simd::load(row + byte));
          const auto moved =
              simd::ShiftLeftSame(simd::ShiftRightSame(words, from_shift) & simd::splat<uint32_t>(0xFF), to_shift);
          simd::store_as(simd::load(to + byte) | simd::bit_cast<int8_t>(moved), to + byte);
        }
      }
    }
  }
  return true;
}

void ByteImage::copy(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width) {
  constexpr size_t kColumns = BytePixels::kBlockColumns;
  copy_with<kChunkChannels, kColumns>(
      reduction, in, out_height, out_width, [](uint8_t* to, const uint8_t* codes, size_t columns) {
        // Copies of a size known here, which need no call: a call to copy a block's
        // row would cost as much as the copy.
        if (columns == kColumns) {
          std::memcpy(to, codes, kBlockRowBytes);
          return;
        }
        for (size_t column = 0; column < columns; ++column) {
          std::memcpy(to + column * kChunkChannels, codes + column * kChunkChannels, kChunkChannels);
        }
      });
}

// A copy holds a chunk's channels for each pixel; a folded one fewer than four, with a row of weights of pairs past
// its last column, and fewer rows of weights for a row of taps than it has taps.
void ByteImage::reserve_copies(const Reduction& reduction, size_t out_height, size_t out_width, size_t groups) {
  const ReadExtent extent = read_extent(reduction, out_height, out_width);
  const size_t copied = reduction.chunks() * reduction.phases() * extent.rows * extent.columns * kChunkChannels;
  const size_t folded = extent.rows * (extent.columns + reduction.taps.width + 2) * kRowChannels;
  codes_.reserve(std::max(copied, folded) + kCacheLine);
  folded_weights_.reserve(groups * reduction.taps.count() * kRowBytes + kCacheLine);
}

void ByteImage::reserve_planes(const Reduction& reduction, size_t out_height, size_t out_width) {
  const ReadExtent extent = read_extent(reduction, out_height, out_width);
  codes_.reserve(reduction.chunks() * reduction.phases() * extent.rows * extent.columns * kBlockRowBytes /
                     WordPixels::kBlockColumns +
                 kCacheLine);
}

namespace {

// A block's row of 16-bit codes as its pixels' planes, one after another. Transposed by fours, each row of a chunk's
// channels of a pair of pixels holds the four bytes of the first pixel's two planes, then those of the second's:
// taken four rows at a time, those are the columns of a square of words, which a transpose makes lines of planes.
HWY_INLINE void copy_planes_of_row(const uint8_t* codes, uint8_t* to) {
  constexpr size_t kPairBytes = kBlockRowBytes / 2;
  constexpr size_t kPlaneBytes = kChunkRows * kRowChannels;
  const simd::Full128<uint8_t> bytes;
  const simd::Full128<uint32_t> words;
  const simd::Full128<uint64_t> word_pairs;
  const auto order = simd::Load(bytes, kByFours);
  for (size_t pair = 0; pair < 2; ++pair) {
    for (size_t first_row = 0; first_row < kChunkRows; first_row += 4) {
      simd::Vec<decltype(words)> rows[4];
      for (size_t row = 0; row < 4; ++row) {
        const uint8_t* const from = codes + pair * kPairBytes + (first_row + row) * 4 * kRowChannels;
        rows[row] = simd::BitCast(words, simd::TableLookupBytes(simd::LoadU(bytes, from), order));
      }
      const auto low01 = simd::BitCast(word_pairs, simd::InterleaveLower(words, rows[0], rows[1]));
      const auto low23 = simd::BitCast(word_pairs, simd::InterleaveLower(words, rows[2], rows[3]));
      const auto high01 = simd::BitCast(word_pairs, simd::InterleaveUpper(words, rows[0], rows[1]));
      const auto high23 = simd::BitCast(word_pairs, simd::InterleaveUpper(words, rows[2], rows[3]));
      const simd::Vec<decltype(word_pairs)> lines[4] = {
          simd::InterleaveLower(word_pairs, low01, low23), simd::InterleaveUpper(word_pairs, low01, low23),
          simd::InterleaveLower(word_pairs, high01, high23), simd::InterleaveUpper(word_pairs, high01, high23)};
      for (size_t line = 0; line < 4; ++line) {
        simd::StoreU(simd::BitCast(bytes, lines[line]), bytes,
                     to + pair * kPairBytes + line * kPlaneBytes + first_row * kRowChannels);
      }
    }
  }
}

}  // namespace

void ByteImage::copy_planes(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width) {
  constexpr size_t kColumns = WordPixels::kBlockColumns;
  constexpr size_t kPixelBytes = kBlockRowBytes / kColumns;
  copy_with<kPixelBytes, kColumns>(reduction, in, out_height, out_width,
                                   [](uint8_t* to, const uint8_t* codes, size_t columns) {
                                     if (columns == kColumns) return copy_planes_of_row(codes, to);
                                     alignas(64) uint8_t planes[kBlockRowBytes];
                                     copy_planes_of_row(codes, planes);
                                     std::memcpy(to, planes, columns * kPixelBytes);
                                   });
}

}  // namespace kivra::matrix
