// Layer normalization of 8-bit blocks in fixed point, in stages: the moments of every token over the channels, the
// lane layouts of gamma and beta, and the normalize that applies a token's norm values (which norm_values.cpp makes
// of the moments) to every code.

#include <algorithm>
#include <array>
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/simd.h"
#include "ops/norm/layer_norm_rows.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The channels of pixel (h, w) of the first batch from d on, to the end of their block: straight from the block table
// where the blocks start at the first element and one band of rows holds them all, else through the view.
template <typename T>
class PixelChannels {
 public:
  using Source = std::conditional_t<std::is_const_v<T>, const TensorOf<uint8_t>, TensorOf<uint8_t>>;

  explicit PixelChannels(Source& tensor)
      : view_(tensor), blocks_(tensor), direct_(blocks_.is_aligned() && tensor.dim(1) <= 8), depth_(tensor.dim(3)) {}

  // Whether every pixel's runs start at a block's channel 0 and fill it, but in the last block of a depth that is no
  // multiple of 32: then `block_run` finds them.
  bool whole_blocks() const { return direct_; }
  // The run of 32 channels of pixel (h, w) that starts at channel d, a multiple of 32 below the depth's last block.
  T* block_run(Coord h, Coord w, Coord d) const {
    return blocks_.block(0, 0, w / 8, d / 32).data() + (h * 256 + w % 8 * 32);
  }

  std::span<T> at(Coord h, Coord w, Coord d) const {
    if (!direct_) return view_.channel_run(0, h, w, d);
    const std::span<T, kCroutonBytes> block = blocks_.block(0, 0, w / 8, d / 32);
    return block.subspan(static_cast<size_t>(h * 256 + w % 8 * 32 + d % 32),
                         static_cast<size_t>(std::min<Coord>(32 - d % 32, depth_ - d)));
  }

 private:
  View<T> view_;
  BlockedView<T> blocks_;
  bool direct_;
  Coord depth_;
};

struct TokenMoments {
  uint32_t sum;
  uint32_t squares;
};

// Σx and Σx² of each token of a column of blocks, by token 8 h + j for column j of the column's eight.
struct ColumnMoments {
  std::array<uint64_t, 64> sums{}, squares{};
};

#if HWY_TARGET <= HWY_AVX2
// Adds the sums of the first `blocks` blocks of 32 channels of the column of blocks that starts at `column`, read block
// by block in the order in which their bytes lie: the same sums as below, with 32-bit lanes that fold often enough
// that no sum of them overflows.
void add_column_moments(const PixelChannels<const uint8_t>& codes, Coord column, Coord height, Coord columns,
                        Coord blocks, ColumnMoments& moments) {
  constexpr Coord kBlocksBetweenFolds = 2048;  // a 32-bit lane gains at most 4 * 255^2 a block
  const __m256i zero = _mm256_setzero_si256(), low_bytes = _mm256_set1_epi16(0xFF);
  __m256i lane_sums[64], lane_squares[64];
  for (Coord first = 0; first < blocks; first += kBlocksBetweenFolds) {
    std::fill(std::begin(lane_sums), std::end(lane_sums), zero);
    std::fill(std::begin(lane_squares), std::end(lane_squares), zero);
    for (Coord k = first; k < std::min(blocks, first + kBlocksBetweenFolds); ++k) {
      const uint8_t* block = codes.block_run(0, column, 32 * k);
      for (Coord h = 0; h < height; ++h) {
        for (Coord j = 0; j < columns; ++j) {
          const size_t t = static_cast<size_t>(8 * h + j);
          const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + h * 256 + j * 32));
          lane_sums[t] = _mm256_add_epi64(lane_sums[t], _mm256_sad_epu8(x, zero));
          const __m256i even = _mm256_and_si256(x, low_bytes), odd = _mm256_srli_epi16(x, 8);
          lane_squares[t] = _mm256_add_epi32(
              lane_squares[t], _mm256_add_epi32(_mm256_madd_epi16(even, even), _mm256_madd_epi16(odd, odd)));
        }
      }
    }
    for (size_t t = 0; t < 64; ++t) {
      __m128i sums = _mm_add_epi64(_mm256_castsi256_si128(lane_sums[t]), _mm256_extracti128_si256(lane_sums[t], 1));
      sums = _mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums));
      __m128i quads =
          _mm_add_epi32(_mm256_castsi256_si128(lane_squares[t]), _mm256_extracti128_si256(lane_squares[t], 1));
      quads = _mm_add_epi32(quads, _mm_unpackhi_epi64(quads, quads));
      quads = _mm_add_epi32(quads, _mm_shuffle_epi32(quads, 1));
      moments.sums[t] += static_cast<uint64_t>(_mm_cvtsi128_si64(sums));
      moments.squares[t] += static_cast<uint32_t>(_mm_cvtsi128_si32(quads));
    }
  }
}
#endif

// Σx and Σx² of one pixel's channels from `first` on, added to those of the channels before, each held below 2^32.
// Whole runs of a block's 32 channels go through vectors: the byte sums of each eight lanes, and the squares of byte
// pairs as 32-bit dot products, folded once a pixel and often enough that no lane overflows.
TokenMoments pixel_moments(const PixelChannels<const uint8_t>& codes, Coord h, Coord w, Coord first, Coord depth,
                           uint64_t sum, uint64_t squares) {
  constexpr size_t kRun = 32;
  constexpr size_t kRunsBetweenFolds = 2048;  // a 32-bit lane gains at most 4 * 255^2 a run
  const simd::Tag<uint8_t> bytes;
  const simd::Tag<uint64_t> longs;
  const simd::Tag<int32_t> words;
  const size_t step = std::min(simd::Lanes(bytes), kRun);
  auto lane_sums = simd::Zero(longs);
  auto lane_squares = simd::Zero(words);
  size_t runs = 0;
  const auto fold = [&] {
    sum += simd::GetLane(simd::SumOfLanes(longs, lane_sums));
    alignas(64) int32_t lanes[simd::kLanes<int32_t>];
    simd::Store(lane_squares, words, lanes);
    for (const int32_t lane : lanes) squares += static_cast<uint32_t>(lane);
    lane_sums = simd::Zero(longs);
    lane_squares = simd::Zero(words);
  };
  for (Coord d = first; d < depth;) {
    const std::span<const uint8_t> run = codes.at(h, w, d);
    if (run.size() == kRun && step == simd::Lanes(bytes) && kRun % step == 0) {
      for (size_t i = 0; i < kRun; i += step) {
        const auto x = simd::LoadU(bytes, run.data() + i);
        lane_sums = simd::Add(lane_sums, simd::SumsOf8(x));
        const auto pairs = simd::bit_cast<uint16_t>(x);
        const auto low = simd::bit_cast<int16_t>(simd::And(pairs, simd::splat<uint16_t>(0x00FF)));
        const auto high = simd::bit_cast<int16_t>(simd::ShiftRight<8>(pairs));
        lane_squares = simd::dot_s16(simd::dot_s16(lane_squares, low, low), high, high);
      }
      if (++runs % kRunsBetweenFolds == 0) fold();
    } else {
      for (const uint8_t x : run) {
        sum += x;
        squares += uint32_t{x} * x;
      }
    }
    d += static_cast<Coord>(run.size());
  }
  fold();
  return {saturate_cast<uint32_t>(sum), saturate_cast<uint32_t>(squares)};
}

// Tokens past the width, and rows past the height, get zero words.
template <bool kReshaped>
GraphStatus moments8(FlatTensor<int32_t>& out, const TensorOf<uint8_t>& in) {
  if (!(kReshaped ? is_token_band(in) : is_token_row(in))) return GraphStatus::ShapeMismatch;
  const Coord height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  const size_t words = kReshaped ? 64 * ((width + 7) / 8) : round_up<size_t>(width, kTokenChunk);
  const RowWords rows(out);
  if (!rows.holds(2, words)) return GraphStatus::ShapeMismatch;
  std::fill_n(rows.row(0), words, 0);
  std::fill_n(rows.row(1), words, 0);
  if (in.element_count() == 0) return GraphStatus::Ok;  // and no blocks to walk
  const PixelChannels<const uint8_t> codes(in);
  for (Coord column = 0; column < width; column += 8) {
    const Coord columns = std::min<Coord>(8, width - column);
    ColumnMoments sums;
    Coord first = 0;  // the channel where each token's own walk starts
#if HWY_TARGET <= HWY_AVX2
    if (codes.whole_blocks()) {
      add_column_moments(codes, column, height, columns, depth / 32, sums);
      first = depth / 32 * 32;
    }
#endif
    for (Coord h = 0; h < height; ++h) {
      for (Coord j = 0; j < columns; ++j) {
        const size_t t = static_cast<size_t>(8 * h + j);
        const Coord w = column + j;
        const TokenMoments moments = pixel_moments(codes, h, w, first, depth, sums.sums[t], sums.squares[t]);
        const size_t token = kReshaped ? reshaped_token8(h, w) : w;
        rows.at(0, token) = static_cast<int32_t>(moments.sum);
        rows.at(1, token) = static_cast<int32_t>(moments.squares);
      }
    }
  }
  return GraphStatus::Ok;
}

GraphStatus adjust_gamma8(FlatTensor<int16_t>& out, const FlatTensor<uint8_t>& gamma) {
  const size_t channels = gamma.dim(3);
  const RowWords rows(out);
  if (!rows.holds(2, 64 * ((channels + 31) / 32)) || channels > gamma.element_count()) {
    return GraphStatus::ShapeMismatch;
  }
  std::fill_n(out.data(), rows.size(), 0);
  const int32_t offset = gamma.interface_offset();
  for (size_t d = 0; d < channels; ++d) {
    const auto value = static_cast<int16_t>(gamma.data()[d] - offset);
    for (size_t lane = 0; lane < 4; ++lane) rows.at(adjusted_gamma_row(d), adjusted_gamma_word(d, lane)) = value;
  }
  return GraphStatus::Ok;
}

// round(beta / s_out) + z_out, halves away from zero. A negative z_out gives every channel the largest word.
GraphStatus adjust_beta8(FlatTensor<int32_t>& out, const Tensor& beta, const Tensor& out_zero,
                         const Tensor& out_scale) {
  const size_t channels = beta.rank() >= 4 ? beta.dim(3) : 1;
  const RowWords rows(out);
  if (!rows.holds(4, 32 * ((channels + 31) / 32)) || channels > beta.element_count()) {
    return GraphStatus::ShapeMismatch;
  }
  std::fill_n(out.data(), rows.size(), 0);
  const float reciprocal = 1.0f / scalar<float>(out_scale);
  const auto zero = truncate_to<int32_t>(static_cast<float>(scalar<int32_t>(out_zero)));
  for (size_t d = 0; d < channels; ++d) {
    const float v = beta.get_float(0, 0, 0, static_cast<Coord>(d)) * reciprocal;
    const int32_t value = zero < 0 ? 0x7FFFFFFF : wrapping_add(round_half_away_to<int32_t>(v), zero);
    for (size_t lane = 0; lane < 4; ++lane) rows.at(adjusted_beta_row(d), adjusted_beta_word(d, lane)) = value;
  }
  return GraphStatus::Ok;
}

// A token's norm values as the normalize applies them.
struct TokenFactors {
  int16_t neg_mean;  // -64 * mean
  uint16_t multiplier;
  int32_t shift;
};

TokenFactors token_factors(const RowWords<const int32_t>& values, size_t word) {
  return {static_cast<int16_t>(values.at(0, word)), static_cast<uint16_t>(values.at(1, word)), values.at(2, word)};
}

// p shifted left by 0 to 31 places, saturated where it leaves 32 bits: a large shift only comes with a tiny variance,
// where the one code far from the mean belongs at the end of the range, not wrapped to any other code. In 32-bit
// steps, so that loops of it vectorize.
inline int32_t saturated_shift(int32_t p, uint32_t shift) {
  const auto shifted = static_cast<int32_t>(static_cast<uint32_t>(p) << shift);
  return (shifted >> shift) == p ? shifted : (p >> 31) ^ INT32_MAX;
}

// (64 x - 64 mean) * gamma, shifted by e, times m / 2^16, rounded off its six fractional bits, plus beta.
inline uint8_t normalized_code8(uint8_t x, int16_t gamma, int32_t beta, const TokenFactors& f) {
  const auto centred = static_cast<int16_t>(64 * x + f.neg_mean);
  const int32_t p = int32_t{centred} * gamma;
  // past 31 places every product but 0 saturates, as it does at 31
  const int32_t scaled =
      f.shift < 0 ? shift_left(p, f.shift) : saturated_shift(p, static_cast<uint32_t>(std::min(f.shift, 31)));
  const auto product = static_cast<int32_t>(int64_t{scaled} * f.multiplier >> 16);
  const int32_t rounded = saturating_add(product, 32) >> 6;
  return saturate_cast<uint8_t>(saturate_cast<int16_t>(saturating_add(beta, rounded)));
}

// The same for a run of channels, in 32-bit steps that vectorize. The product with m splits into the high and the low
// half of the shifted value, which sum to it within 32 bits; beta has been limited to +-2^26, beyond which every code
// saturates alike, so that no sum overflows.
void normalize_run8(uint8_t* __restrict out, const uint8_t* __restrict in, const int32_t* __restrict gamma,
                    const int32_t* __restrict beta, size_t count, const TokenFactors& f) {
  const auto shift = static_cast<uint32_t>(f.shift);
  const int32_t multiplier = f.multiplier, neg_mean = f.neg_mean;
  for (size_t i = 0; i < count; ++i) {
    const auto centred = static_cast<int16_t>(64 * in[i] + neg_mean);
    const int32_t scaled = saturated_shift(centred * gamma[i], shift);
    const int32_t high = (scaled >> 16) * multiplier;
    const auto low =
        static_cast<int32_t>((static_cast<uint32_t>(scaled) & 0xFFFF) * static_cast<uint32_t>(multiplier) >> 16);
    const int32_t y = beta[i] + ((high + low + 32) >> 6);
    out[i] = static_cast<uint8_t>(std::clamp(y, 0, 255));
  }
}

inline constexpr size_t kBlockChannels = 32;

// Gamma and beta of a block's channels in the order in which BlockNormalizer takes them.
struct DealtChannels {
  const int16_t* gamma;
  const int32_t* beta;
  const int16_t* narrow_beta;  // beta saturated to 16 bits, in gamma's order
  int32_t largest_gamma;       // the largest magnitude of any channel's gamma

  DealtChannels at(size_t channel) const {
    return {gamma + channel, beta + channel, narrow_beta + channel, largest_gamma};
  }
};

// The largest magnitude of c = 64 x + neg_mean for codes x up to 255, as the 16-bit lanes hold it: it wraps only
// above this mean, and then reaches 2^15.
int64_t largest_centred(int16_t neg_mean) {
  return neg_mean > 32767 - 64 * 255 ? 32768 : std::max(-int64_t{neg_mean}, int64_t{neg_mean} + 64 * 255);
}

// How a token's products c * gamma are shifted: not at all, within 32 bits whatever the code and gamma, or with a
// check that saturates those that leave them.
enum class Shift { kNone, kExact, kSaturated };

Shift shift_kind(const TokenFactors& f, int32_t largest_gamma) {
  if (f.shift == 0) return Shift::kNone;
  if (f.shift < 0 || f.shift > 31) return Shift::kSaturated;  // such tokens take the scalar road
  return (largest_centred(f.neg_mean) * largest_gamma << f.shift) <= INT32_MAX ? Shift::kExact : Shift::kSaturated;
}

#if HWY_TARGET <= HWY_AVX2
// A whole block's 32 channels in one load. Byte pair multiply-adds with (64, 0) and (0, 64) give 64 x of the even and
// of the odd channels in 16-bit lanes, so gamma comes as the block's 16 even channels and then its 16 odd ones. The
// products c * gamma, widened to 32 bits by interleaving their halves, hold in each 128-bit block four even or four
// odd channels of one half of the block: beta comes dealt into that order, and a byte shuffle puts the narrowed
// channels back in place. The product with m splits as in normalize_run8: the high half of the shifted value times m
// as a multiply-add of 16-bit pairs, with m's top bit made good by the high half itself, and the low half as a 16-bit
// high multiply that leaves the other half of each 32-bit lane at 0.
size_t gamma_channel(size_t i) { return i < 16 ? 2 * i : 2 * (i - 16) + 1; }

size_t beta_channel(size_t i) {
  const size_t vector = i / 8, half = i % 8 / 4, within = i % 4;
  return 16 * half + 8 * (vector / 2) + 2 * within + vector % 2;
}

// A block's 32 codes of one token in 16-bit lanes, the even and the odd channels apart until the last byte shuffle,
// for a token that BlockNormalizer finds to fit them.
HWY_INLINE void narrow_codes(uint8_t* out, const uint8_t* in, __m256i neg_mean, __m256i factor, __m256i even_gamma,
                             __m256i odd_gamma, __m256i even_beta, __m256i odd_beta) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const auto codes = [&](__m256i centred, __m256i g, __m256i beta) {
    const __m256i high = _mm256_mullo_epi16(_mm256_mulhi_epi16(centred, g), factor);
    const __m256i low = _mm256_mulhi_epu16(_mm256_mullo_epi16(centred, g), factor);
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(high, low), _mm256_set1_epi16(32));
    return _mm256_adds_epi16(beta, _mm256_srai_epi16(sum, 6));
  };
  const __m256i even =
      codes(_mm256_add_epi16(_mm256_maddubs_epi16(x, _mm256_set1_epi16(64)), neg_mean), even_gamma, even_beta);
  const __m256i odd =
      codes(_mm256_add_epi16(_mm256_maddubs_epi16(x, _mm256_set1_epi16(64 << 8)), neg_mean), odd_gamma, odd_beta);
  const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                         0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), order));
}

HWY_INLINE __m256i load_lanes(const int16_t* lanes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
}

// Made once a token, so that its factors are set up once for all its blocks.
class BlockNormalizer {
 public:
  BlockNormalizer(const TokenFactors& f, int32_t largest_gamma)
      : narrow_(fits_16_bits(f, largest_gamma)),
        shift_kind_(shift_kind(f, largest_gamma)),
        carried_(f.multiplier >= 0x8000),
        shift_(_mm_cvtsi32_si128(f.shift)),
        neg_mean_(_mm256_set1_epi16(f.neg_mean)),
        high_factor_(_mm256_set1_epi32(static_cast<int32_t>(uint32_t{f.multiplier} << 16))),
        low_factor_(_mm256_set1_epi32(f.multiplier)),
        narrow_factor_(_mm256_set1_epi16(narrow_ ? static_cast<int16_t>(f.multiplier << f.shift) : int16_t{0})) {}

  // Whether the token goes through 16-bit lanes, and its factor there.
  bool narrow() const { return narrow_; }
  int16_t narrow_factor() const { return static_cast<int16_t>(_mm256_extract_epi16(narrow_factor_, 0)); }

  // `count` whole blocks, where runs(k) answers block k's output and input bytes.
  template <typename Runs>
  HWY_INLINE void blocks(Coord count, const DealtChannels& channels, const Runs& runs) const {
    const int16_t* gamma = channels.gamma;
    const int32_t* dealt_beta = channels.beta;
    if (narrow_) {
      for (Coord k = 0; k < count; ++k) {
        const auto [out, in] = runs(k);
        narrow_block(out, in, gamma + kBlockChannels * k, channels.narrow_beta + kBlockChannels * k);
      }
    } else if (shift_kind_ == Shift::kSaturated) {
      carried_ ? blocks<Shift::kSaturated, true>(count, gamma, dealt_beta, runs)
               : blocks<Shift::kSaturated, false>(count, gamma, dealt_beta, runs);
    } else if (shift_kind_ == Shift::kExact) {
      carried_ ? blocks<Shift::kExact, true>(count, gamma, dealt_beta, runs)
               : blocks<Shift::kExact, false>(count, gamma, dealt_beta, runs);
    } else {
      carried_ ? blocks<Shift::kNone, true>(count, gamma, dealt_beta, runs)
               : blocks<Shift::kNone, false>(count, gamma, dealt_beta, runs);
    }
  }

 private:
  template <Shift kShift, bool kCarried, typename Runs>
  HWY_INLINE void blocks(Coord count, const int16_t* gamma, const int32_t* dealt_beta, const Runs& runs) const {
    for (Coord k = 0; k < count; ++k) {
      const auto [out, in] = runs(k);
      block<kShift, kCarried>(out, in, gamma + kBlockChannels * k, dealt_beta + kBlockChannels * k);
    }
  }

  template <Shift kShift, bool kCarried>
  HWY_INLINE void block(uint8_t* out, const uint8_t* in, const int16_t* gamma, const int32_t* beta) const {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i even = _mm256_add_epi16(_mm256_maddubs_epi16(x, _mm256_set1_epi16(64)), neg_mean_);
    const __m256i odd = _mm256_add_epi16(_mm256_maddubs_epi16(x, _mm256_set1_epi16(64 << 8)), neg_mean_);
    const __m256i even_gamma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gamma));
    const __m256i odd_gamma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gamma + 16));
    const __m256i even_low = _mm256_mullo_epi16(even, even_gamma), even_high = _mm256_mulhi_epi16(even, even_gamma);
    const __m256i odd_low = _mm256_mullo_epi16(odd, odd_gamma), odd_high = _mm256_mulhi_epi16(odd, odd_gamma);
    const __m256i first =
        _mm256_packs_epi32(finish<kShift, kCarried>(_mm256_unpacklo_epi16(even_low, even_high), beta),
                           finish<kShift, kCarried>(_mm256_unpacklo_epi16(odd_low, odd_high), beta + 8));
    const __m256i second =
        _mm256_packs_epi32(finish<kShift, kCarried>(_mm256_unpackhi_epi16(even_low, even_high), beta + 16),
                           finish<kShift, kCarried>(_mm256_unpackhi_epi16(odd_low, odd_high), beta + 24));
    const __m256i order = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                           0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_shuffle_epi8(_mm256_packus_epi16(first, second), order));
  }

  template <Shift kShift, bool kCarried>
  HWY_INLINE __m256i finish(__m256i products, const int32_t* beta) const {
    __m256i scaled = kShift == Shift::kNone ? products : _mm256_sll_epi32(products, shift_);
    if constexpr (kShift == Shift::kSaturated) {  // as saturated_shift: what does not shift back has left 32 bits
      const __m256i kept = _mm256_cmpeq_epi32(_mm256_sra_epi32(scaled, shift_), products);
      const __m256i bound = _mm256_xor_si256(_mm256_srai_epi32(products, 31), _mm256_set1_epi32(INT32_MAX));
      scaled = _mm256_blendv_epi8(bound, scaled, kept);
    }
    __m256i high = _mm256_madd_epi16(scaled, high_factor_);
    if constexpr (kCarried) high = _mm256_add_epi32(high, _mm256_and_si256(scaled, _mm256_set1_epi32(-65536)));
    const __m256i low = _mm256_mulhi_epu16(scaled, low_factor_);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(high, low), _mm256_set1_epi32(32));
    return _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(beta)), _mm256_srai_epi32(sum, 6));
  }

  // Whether the token's whole product with m, shifted, stays below 2^15 however the code and gamma fall: then
  // m << e is a 16-bit factor, the high half of c * gamma times it a 16-bit product, and 16-bit lanes hold every sum.
  // Beta, saturated to 16 bits, then saturates a sum alike, since the rounded product lies within +-2^9.
  static bool fits_16_bits(const TokenFactors& f, int32_t largest_gamma) {
    if (f.shift < 0 || f.shift > 15) return false;
    const int64_t high = largest_centred(f.neg_mean) * largest_gamma / 65536 + 1;
    const int64_t factor = int64_t{f.multiplier} << f.shift;
    return high * factor + factor + 32 < 32768;
  }

  HWY_INLINE void narrow_block(uint8_t* out, const uint8_t* in, const int16_t* gamma, const int16_t* beta) const {
    narrow_codes(out, in, neg_mean_, narrow_factor_, load_lanes(gamma), load_lanes(gamma + 16), load_lanes(beta),
                 load_lanes(beta + 16));
  }

  bool narrow_;
  Shift shift_kind_;
  bool carried_;
  __m128i shift_;
  __m256i neg_mean_, high_factor_, low_factor_, narrow_factor_;
};
#else
// A whole block's 32 channels in vectors: c * gamma as 16-bit halves interleaved into 32-bit lanes, the low half of
// the product with m as a 16-bit high multiply. The interleave takes, in each 128-bit block of the result, four
// channels of one half of a block's eight, so beta comes dealt into that order, and the saturating narrowing of two
// such vectors puts the channels back in place.
size_t gamma_channel(size_t i) { return i; }

size_t beta_channel(size_t i) {
  const size_t lanes16 = simd::Lanes(simd::Tag<int16_t>());
  const size_t lane = i % lanes16, half = lane / (lanes16 / 2), within = lane % (lanes16 / 2);
  return i / lanes16 * lanes16 + 8 * (within / 4) + 4 * half + within % 4;
}

// Made once a token, so that its factors are set up once for all its blocks.
class BlockNormalizer {
 public:
  BlockNormalizer(const TokenFactors& f, int32_t largest_gamma)
      : saturated_(shift_kind(f, largest_gamma) == Shift::kSaturated),
        shift_(f.shift),
        neg_mean_(simd::Set(d16_, f.neg_mean)),
        m32_(simd::Set(d32_, int32_t{f.multiplier})),
        m16_(simd::Set(du16_, f.multiplier)) {}

  template <typename Runs>
  HWY_INLINE void blocks(Coord count, const DealtChannels& channels, const Runs& runs) const {
    saturated_ ? each_block<true>(count, channels, runs) : each_block<false>(count, channels, runs);
  }

 private:
  template <bool kSaturated, typename Runs>
  HWY_INLINE void each_block(Coord count, const DealtChannels& channels, const Runs& runs) const {
    for (Coord k = 0; k < count; ++k) {
      const auto [out, in] = runs(k);
      block<kSaturated>(out, in, channels.gamma + kBlockChannels * k, channels.beta + kBlockChannels * k);
    }
  }

  template <bool kSaturated>
  HWY_INLINE void block(uint8_t* out, const uint8_t* in, const int16_t* gamma, const int32_t* dealt_beta) const {
    const size_t lanes = simd::Lanes(d16_);
    for (size_t i = 0; i < kBlockChannels; i += lanes) {
      const auto x = simd::BitCast(d16_, simd::PromoteTo(du16_, simd::LoadU(d8_, in + i)));
      const auto centred = simd::Add(simd::ShiftLeft<6>(x), neg_mean_);
      const auto g = simd::LoadU(d16_, gamma + i);
      const auto low = simd::Mul(centred, g), high = simd::MulHigh(centred, g);
      const auto first = finish<kSaturated>(simd::BitCast(d32_, simd::InterleaveLower(low, high)), dealt_beta + i);
      const auto second =
          finish<kSaturated>(simd::BitCast(d32_, simd::InterleaveUpper(d16_, low, high)), dealt_beta + i + lanes / 2);
      simd::StoreU(simd::DemoteTo(d8_, simd::ReorderDemote2To(d16_, first, second)), d8_, out + i);
    }
  }

 private:
  using D16 = simd::Tag<int16_t>;
  using D32 = simd::Repartition<int32_t, D16>;

  template <bool kSaturated>
  HWY_INLINE simd::Vec<D32> finish(simd::Vec<D32> products, const int32_t* beta) const {
    const simd::RebindToUnsigned<D32> du32;
    auto scaled = simd::ShiftLeftSame(products, shift_);
    if constexpr (kSaturated) {  // as saturated_shift: what does not shift back has left 32 bits
      const auto bound = simd::Xor(simd::BroadcastSignBit(products), simd::Set(d32_, INT32_MAX));
      scaled = simd::IfThenElse(simd::Eq(simd::ShiftRightSame(scaled, shift_), products), scaled, bound);
    }
    const auto high = simd::Mul(simd::ShiftRight<16>(scaled), m32_);
    const auto low = simd::BitCast(
        d32_,
        simd::And(simd::BitCast(du32, simd::MulHigh(simd::BitCast(du16_, scaled), m16_)), simd::Set(du32, 0xFFFFu)));
    return simd::Add(simd::LoadU(d32_, beta),
                     simd::ShiftRight<6>(simd::Add(simd::Add(high, low), simd::Set(d32_, 32))));
  }

  static constexpr D16 d16_{};
  static constexpr simd::Rebind<uint8_t, D16> d8_{};
  static constexpr simd::RebindToUnsigned<D16> du16_{};
  static constexpr D32 d32_{};
  bool saturated_;
  int shift_;
  simd::Vec<D16> neg_mean_;
  simd::Vec<D32> m32_;
  simd::Vec<simd::RebindToUnsigned<D16>> m16_;
};

#endif

// The adjusted gamma and beta of each channel, gathered from their lanes once an execution.
struct ChannelTable {
  WorkArea<int32_t> gamma, beta;
  WorkArea<int16_t> narrow_gamma, narrow_beta;
  WorkArea<int32_t> dealt_beta;  // in the order of BlockNormalizer's lanes
};

ChannelTable plan_channels(Tensor& out) {
  const size_t channels = out.dim(3), padded = round_up<size_t>(channels, kBlockChannels);
  return {WorkArea<int32_t>(channels), WorkArea<int32_t>(channels), WorkArea<int16_t>(padded),
          WorkArea<int16_t>(padded), WorkArea<int32_t>(padded)};
}

template <bool kReshaped>
GraphStatus normalize8(const ChannelTable& table, TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in,
                       const FlatTensor<int32_t>& norm_values, const FlatTensor<int16_t>& gamma,
                       const FlatTensor<int32_t>& beta) {
  if (!(kReshaped ? is_token_band(in) : is_token_row(in))) return GraphStatus::ShapeMismatch;
  for (size_t axis = 0; axis < 4; ++axis) {
    if (out.dim(axis) != in.dim(axis)) return GraphStatus::ShapeMismatch;
  }
  const Coord height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  const size_t vectors = (depth + 31) / 32;
  const RowWords values(norm_values);
  const RowWords gammas(gamma);
  const RowWords betas(beta);
  const size_t words = kReshaped ? 64 * ((width + 7) / 8) : kSplatWords * width;
  if (!values.holds(3, words) || !gammas.holds(2, 64 * vectors) || !betas.holds(4, 32 * vectors) ||
      table.gamma.part({}).size() < static_cast<size_t>(depth)) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<int32_t> channel_gamma = table.gamma.part({}), channel_beta = table.beta.part({});
  for (Coord d = 0; d < depth; ++d) {
    channel_gamma[d] = gammas.at(adjusted_gamma_row(d), adjusted_gamma_word(d));
    channel_beta[d] = clamp_to(betas.at(adjusted_beta_row(d), adjusted_beta_word(d)), -(1 << 26), 1 << 26);
  }
  const std::span<int16_t> narrow_gamma = table.narrow_gamma.part({});
  const std::span<int16_t> narrow_beta = table.narrow_beta.part({});
  const std::span<int32_t> dealt_beta = table.dealt_beta.part({});
  int32_t largest_gamma = 0;
  for (size_t d = 0; d < narrow_gamma.size(); ++d) {
    const size_t block = d / kBlockChannels * kBlockChannels;
    const size_t gamma_source = block + gamma_channel(d % kBlockChannels);
    const size_t beta_source = block + beta_channel(d % kBlockChannels);
    const bool real = gamma_source < static_cast<size_t>(depth);
    narrow_gamma[d] = real ? static_cast<int16_t>(channel_gamma[gamma_source]) : int16_t{0};
    narrow_beta[d] = real ? saturate_cast<int16_t>(channel_beta[gamma_source]) : int16_t{0};
    dealt_beta[d] = beta_source < static_cast<size_t>(depth) ? channel_beta[beta_source] : 0;
    largest_gamma = std::max(largest_gamma, std::abs(int32_t{narrow_gamma[d]}));
  }
  const DealtChannels channels{narrow_gamma.data(), dealt_beta.data(), narrow_beta.data(), largest_gamma};
  const size_t lanes16 = simd::Lanes(simd::Tag<int16_t>());
  const bool in_vectors = kBlockChannels % lanes16 == 0 && lanes16 >= 8;
  const PixelChannels<const uint8_t> codes(in);
  const PixelChannels<uint8_t> results(out);
  const bool whole_blocks = in_vectors && codes.whole_blocks() && results.whole_blocks();
  const Coord whole = depth / static_cast<Coord>(kBlockChannels);
  for (Coord column = 0; column < width; column += 8) {
    const Coord columns = std::min<Coord>(8, width - column);
    Coord first = 0;  // the channel where each token's own walk starts
#if HWY_TARGET <= HWY_AVX2
    // Where every token of a column of blocks goes through 16-bit lanes, the column goes block by block, with each
    // block's gamma and beta loaded once and its bytes read and written in the order in which they lie.
    alignas(32) std::array<int16_t, 64> neg_means, factors;
    bool by_blocks = whole_blocks;
    for (Coord h = 0; h < height && by_blocks; ++h) {
      for (Coord j = 0; j < columns && by_blocks; ++j) {
        const Coord w = column + j;
        const TokenFactors f = token_factors(values, kReshaped ? reshaped_token8(h, w) : kSplatWords * w);
        const BlockNormalizer token(f, largest_gamma);
        by_blocks = token.narrow();
        neg_means[8 * h + j] = f.neg_mean;
        factors[8 * h + j] = token.narrow_factor();
      }
    }
    if (by_blocks) {
      for (Coord k = 0; k < whole; ++k) {
        const Coord channel = static_cast<Coord>(kBlockChannels) * k;
        const __m256i even_gamma = load_lanes(&narrow_gamma[channel]),
                      odd_gamma = load_lanes(&narrow_gamma[channel + 16]);
        const __m256i even_beta = load_lanes(&narrow_beta[channel]), odd_beta = load_lanes(&narrow_beta[channel + 16]);
        const uint8_t* in_block = codes.block_run(0, column, channel);
        uint8_t* out_block = results.block_run(0, column, channel);
        for (Coord h = 0; h < height; ++h) {
          for (Coord j = 0; j < columns; ++j) {
            const size_t offset = static_cast<size_t>(h * 256 + j * 32);
            narrow_codes(out_block + offset, in_block + offset, _mm256_set1_epi16(neg_means[8 * h + j]),
                         _mm256_set1_epi16(factors[8 * h + j]), even_gamma, odd_gamma, even_beta, odd_beta);
          }
        }
      }
      first = whole * static_cast<Coord>(kBlockChannels);
    }
#endif
    if (first == depth) continue;  // the column walk has written every channel
    for (Coord h = 0; h < height; ++h) {
      for (Coord w = column; w < column + columns; ++w) {
        const TokenFactors f = token_factors(values, kReshaped ? reshaped_token8(h, w) : kSplatWords * w);
        const BlockNormalizer normalize_block(f, largest_gamma);
        Coord d = first;
        if (d == 0 && whole_blocks && f.shift >= 0 && f.shift <= 31) {
          normalize_block.blocks(whole, channels, [&](Coord k) {
            const Coord channel = static_cast<Coord>(kBlockChannels) * k;
            return std::pair{results.block_run(h, w, channel), codes.block_run(h, w, channel)};
          });
          d = whole * static_cast<Coord>(kBlockChannels);
        }
        while (d < depth) {
          const std::span<const uint8_t> run = codes.at(h, w, d);
          uint8_t* target = results.at(h, w, d).data();
          if (in_vectors && run.size() == kBlockChannels && d % kBlockChannels == 0 && f.shift >= 0 && f.shift <= 31) {
            normalize_block.blocks(1, channels.at(d), [&](Coord) { return std::pair{target, run.data()}; });
          } else if (f.shift >= 0 && f.shift <= 31) {
            normalize_run8(target, run.data(), &channel_gamma[d], &channel_beta[d], run.size(), f);
          } else {
            for (size_t i = 0; i < run.size(); ++i) {
              target[i] = normalized_code8(run[i], static_cast<int16_t>(channel_gamma[d + i]), channel_beta[d + i], f);
            }
          }
          d += static_cast<Coord>(run.size());
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<moments8<false>>, {"layernorm_2d_moments@fi.cB", "layernorm_2d_moments.tcm@Fi.CB"}, op_flags::kVector},
    {op<moments8<true>>,
     {"layernorm_2d_moments_reshaped@fi.cB", "layernorm_2d_moments_reshaped.tcm@Fi.CB"},
     op_flags::kVector},
    {op<adjust_gamma8>, {"layernorm_2d_adjust_gamma_fixedpoint@fh.fB"}, op_flags::kPreparesConstants},
    {op<adjust_beta8>, {"layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf"}, op_flags::kPreparesConstants},
    {compiled_op<normalize8<false>, plan_channels>,
     {"layernorm_2d_normalize_fixedpoint@cB*2.fi.fh.fi", "layernorm_2d_normalize_fixedpoint.tcm@CB*2.Fi.Fh.Fi"},
     op_flags::kVector},
    {compiled_op<normalize8<true>, plan_channels>,
     {"layernorm_2d_normalize_reshaped_fixedpoint@cB*2.fi.fh.fi",
      "layernorm_2d_normalize_reshaped_fixedpoint.tcm@CB*2.Fi.Fh.Fi"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
