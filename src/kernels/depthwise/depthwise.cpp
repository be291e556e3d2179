// Sums are formed with dot products of 16-bit pairs. For one output block and one vector of channels, the input is
// first laid out as pairs of neighbouring columns; a filter row then costs one dot product for every two taps. A
// window that starts at an odd column reads the same pairs, with its taps moved along by one.
#include "kernels/depthwise/depthwise.h"

#include <algorithm>

#include "kernels/simd_fixed_point.h"
#include "kernels/simd_pixels.h"

namespace kivra {
namespace {

using Codes = simd::Vector<int16_t>;
using Words = simd::Vector<int32_t>;
constexpr size_t kChannels = simd::kLanes<int16_t>;

// Interleaving two vectors of channels gives two vectors, which take turns at holding four channels. Everything
// 32 bits wide is kept in such halves, and narrowing them together restores the order.
constexpr size_t kHalves = 2;
constexpr size_t kChannelsPerTurn = 4;

// One half of the `kChannels` words at `from`.
Words load_half(const void* from, size_t half) {
  std::array<int32_t, simd::kLanes<int32_t>> words;
  for (size_t i = 0; i < words.size(); i += kChannelsPerTurn) {
    const size_t first = kHalves * i + half * kChannelsPerTurn;
    std::memcpy(&words[i], static_cast<const std::byte*>(from) + first * sizeof(int32_t),
                kChannelsPerTurn * sizeof(int32_t));
  }
  return simd::load(words.data());
}

// Dot products are signed, so 16-bit codes are taken less this, and the bias makes up for it.
template <typename Code>
constexpr int32_t kCentre = sizeof(Code) == 1 ? 0 : 0x8000;

template <typename Code>
HWY_INLINE Codes toggle_centre(Codes codes) {
  return sizeof(Code) == 1 ? codes : codes ^ simd::splat<int16_t>(hwy::LimitsMin<int16_t>());
}

// ChannelScale::apply for one half, by one of its roads.
enum class Road {
  kOrdinary,     // no channel shifts right or negates, and the final shift hides a bit of the product
  kGeneral,      // any channel, whose shifted sums stay in their words
  kWide,         // where a left shift can take a sum beyond its word: the product is formed in 64 bits
  kWideShifted,  // the same where a channel shifts left by more than the multiplier has room for
};

class Requantizer {
 public:
  Requantizer() = default;

  Requantizer(Words scales, int final_shift) : final_shift_(final_shift) {
    const auto word = simd::splat<int32_t>;
    const Words shift = simd::ShiftRight<25>(simd::ShiftLeft<25>(scales));
    left_shift_ = simd::clamp(shift, 0, 31);
    right_shift_ = simd::clamp(simd::Neg(shift), 0, 31);
    multiplier_ = simd::ShiftRight<16>(scales);
    // The wide road moves the left shift into the multiplier, as far as it has room, and shifts the rest after.
    wide_multiplier_ = multiplier_ << simd::Min(left_shift_, word(15));
    shift_after_ = simd::clamp(shift - word(15), 0, 31);
    shifts_past_word_ = !simd::AllTrue(simd::Tag<int32_t>(), shift < word(32));
    shifts_after_ = !simd::AllTrue(simd::Tag<int32_t>(), shift < word(16));
    is_ordinary_ = final_shift >= 2 && simd::AllFalse(simd::Tag<int32_t>(), (multiplier_ | shift) < word(0));
  }

  // The road for sums from `lowest` to `highest`: the left shift must keep each of them in its word.
  Road road_for(Words lowest, Words highest) const {
    const auto stays = [&](Words sums) { return ((sums << left_shift_) >> left_shift_) == sums; };
    if (shifts_past_word_ || !simd::AllTrue(simd::Tag<int32_t>(), simd::And(stays(lowest), stays(highest)))) {
      return Road::kWide;
    }
    return is_ordinary_ ? Road::kOrdinary : Road::kGeneral;
  }

  // Whether the wide road must shift after the product, whichever half took the road to it.
  bool shifts_after() const { return shifts_after_; }

  template <Road kRoad>
  HWY_INLINE Words apply(Words sums) const {
    if constexpr (kRoad == Road::kOrdinary) {
      const Words rounded = half_product(sums << left_shift_) + simd::splat<int32_t>(1 << (final_shift_ - 2));
      return rounded >> simd::splat<int32_t>(final_shift_ - 1);
    } else if constexpr (kRoad == Road::kGeneral) {
      const Words product = simd::q15_multiply((sums << left_shift_) >> right_shift_, multiplier_);
      return simd::rounding_shift_right(product, final_shift_);
    } else {
      // A product beyond its word saturates, which takes it beyond every code at a final shift of at most 15.
      Words product = simd::q15_multiply_by_word(sums >> right_shift_, wide_multiplier_);
      if constexpr (kRoad == Road::kWideShifted) product = simd::saturating_shift_left(product, shift_after_);
      return simd::rounding_shift_right(product, final_shift_);
    }
  }

 private:
  // value * multiplier / 2^16 from the two halves of the value. The bit that it lacks does not reach the rounding.
  HWY_INLINE Words half_product(Words values) const {
    const auto low = simd::MulHigh(simd::bit_cast<uint16_t>(values), simd::bit_cast<uint16_t>(multiplier_));
    return simd::dot_s16(simd::bit_cast<int32_t>(low), simd::bit_cast<int16_t>(values),
                         simd::bit_cast<int16_t>(simd::ShiftLeft<16>(multiplier_)));
  }

  Words left_shift_, right_shift_, multiplier_;
  Words wide_multiplier_, shift_after_;
  int final_shift_;
  bool shifts_past_word_;  // some channel's left shift takes every sum but 0 beyond its word
  bool shifts_after_;      // some channel's left shift leaves a part for after the product
  bool is_ordinary_;
};

// Convolves one vector of channels.
template <BlockFormat kInput, size_t kSize, size_t kStride>
class Convolution {
  using Input = CroutonImage<kInput>;
  using Code = typename Input::Code;
  using Output = ImageOf<Code>;

  static constexpr BlockFormat kBlock = kCroutonOf<Code>;
  static constexpr size_t kPhases = kStride % 2 == 0 ? 1 : 2;  // whether windows start at odd columns too
  static constexpr size_t kRowPairs = (kSize + 1) / 2;
  static_assert(kPhases == 1 || kSize % 2 == 1);

  static constexpr size_t span(size_t outputs) { return (outputs - 1) * kStride + kSize; }
  static constexpr size_t kPatchPairs = (span(kBlock.columns) + 1) / 2;

  using Pair = std::array<Codes, kHalves>;
  using Patch = std::array<std::array<Pair, kPatchPairs>, span(kBlock.rows)>;
  using Taps = std::array<std::array<Pair, kRowPairs>, kSize>;

 public:
  Convolution(const DepthwiseFilter& filter, size_t channel)
      : chunk_(channel / kChunkChannels), channel_(channel % kChunkChannels) {
    const ChunkRecord& record = filter.records[chunk_];
    for (size_t half = 0; half < kHalves; ++half) {
      requantizers_[half] = Requantizer(load_half(&record.scales[channel_], half), filter.final_shift);
      const Words bias = load_half(&record.biases[channel_], half);
      biases_[half] = bias;
      TapTotals totals;
      for (size_t row = 0; row < kSize; ++row) unpack_row(filter.taps, row, half, totals);
      road_ = std::max(road_, requantizers_[half].road_for(totals.lowest_from(bias), totals.highest_from(bias)));
    }
    if (road_ == Road::kWide && std::ranges::any_of(requantizers_, &Requantizer::shifts_after)) {
      road_ = Road::kWideShifted;
    }
  }

  void run(const Output& out, const Input& in) const {
    switch (road_) {
      case Road::kOrdinary:
        return run<Road::kOrdinary>(out, in);
      case Road::kGeneral:
        return run<Road::kGeneral>(out, in);
      case Road::kWide:
        return run<Road::kWide>(out, in);
      case Road::kWideShifted:
        return run<Road::kWideShifted>(out, in);
    }
  }

 private:
  // The negative and the positive taps of each channel, added up. Codes are at least 0, so they bound its sums.
  struct TapTotals {
    Words negative = simd::splat<int32_t>(0);
    Words positive = simd::splat<int32_t>(0);

    // A bound beyond the word saturates, as it may for a channel beyond those of the image, which nothing checks.
    Words lowest_from(Words bias) const { return simd::saturating_add(bias, negative * largest()); }
    Words highest_from(Words bias) const { return simd::saturating_add(bias, positive * largest()); }
    static Words largest() { return simd::splat<int32_t>(hwy::LimitsMax<Code>()); }
  };

  template <Road kRoad>
  void run(const Output& out, const Input& in) const {
    Patch patch;
    for (size_t y = 0; y < out.height(); y += kBlock.rows) {
      const size_t rows = std::min(kBlock.rows, out.height() - y);
      for (size_t x = 0; x < out.width(); x += kBlock.columns) {
        gather(patch, in, y * kStride, x * kStride, span(rows));
        convolve<kRoad>(out.pixel(y, x).blocks[chunk_], patch, rows);
      }
    }
  }

  void unpack_row(const uint8_t* stored, size_t row, size_t half, TapTotals& totals) {
    const auto word = simd::splat<int32_t>;
    std::array<Words, kSize + 2> taps;  // with a zero on either side
    taps.front() = taps.back() = word(0);
    for (size_t column = 0; column < kSize; ++column) {
      const TapPlace place = TapPlace::of(column, kTapOrderFor<Code>);
      const size_t group = (chunk_ * kSize + row) * tap_groups(kSize) + place.group;
      const Words groups = load_half(stored + (group * kChunkChannels + channel_) * kTapGroupBytes, half);
      const Words high = simd::ShiftRight<30>(simd::shift_left(groups, 30 - place.high_bit()));
      const Words tap = simd::ShiftLeft<8>(high) | (simd::shift_right(groups, place.low_bit()) & word(0xFF));
      taps[1 + column] = tap;
      biases_[half] += tap * word(kCentre<Code>);
      totals.negative += simd::Min(tap, word(0));
      totals.positive += simd::Max(tap, word(0));
    }
    for (size_t phase = 0; phase < kPhases; ++phase) {
      for (size_t pair = 0; pair < kRowPairs; ++pair) {
        const Words* first = &taps[1 + 2 * pair - phase];
        taps_[phase][row][pair][half] =
            simd::bit_cast<int16_t>((first[0] & word(0xFFFF)) | simd::ShiftLeft<16>(first[1]));
      }
    }
  }

  // Columns beyond the input repeat its last. They meet only zero taps, or make outputs beyond the width.
  void gather(Patch& patch, const Input in, size_t top, size_t left, size_t rows) const {
    std::array<typename Input::Place, 2 * kPatchPairs> columns;
    for (size_t x = 0; x < columns.size(); ++x) columns[x] = in.column(std::min(left + x, in.width() - 1));
    const size_t channel = channel_ % kChunkChannels;
    const typename Input::Place chunk{.entry = static_cast<ptrdiff_t>(chunk_)};
    for (size_t y = 0; y < rows; ++y) {
      const auto row = in.row(top + y) + chunk;
      const auto load = [&](size_t x) {
        return toggle_centre<Code>(simd::load_channels<int16_t>(in.pixel(row + columns[x]), channel));
      };
      for (size_t pair = 0; pair < kPatchPairs; ++pair) {
        const Codes even = load(2 * pair);
        const Codes odd = load(2 * pair + 1);
        patch[y][pair][0] = simd::InterleaveLower(simd::Tag<int16_t>(), even, odd);
        patch[y][pair][1] = simd::InterleaveUpper(simd::Tag<int16_t>(), even, odd);
      }
    }
  }

  template <Road kRoad>
  HWY_NOINLINE void convolve(void* block, const Patch& patch, size_t rows) const {
    // Local copies stay in registers, where stores of bytes cannot touch them.
    const auto requantizers = requantizers_;
    const auto biases = biases_;
    const size_t channel = channel_ % kChunkChannels;
    for (size_t phase = 0; phase < kPhases; ++phase) {
      const Taps taps = taps_[phase];
      for (size_t y = 0; y < rows; ++y) {
#pragma GCC unroll 4
        for (size_t step = 0; step < kBlock.columns / kPhases; ++step) {
          const size_t first_pair = step * kPhases * kStride / 2;
          const auto result = [&](size_t half) {
            const Words sums = add_window(biases[half], patch, y * kStride, first_pair, taps, half);
            return requantizers[half].template apply<kRoad>(sums);
          };
          simd::store_channels(narrow(result(0), result(1)), Output::pixel_in(&block, y, step * kPhases + phase),
                               channel);
        }
      }
    }
  }

  HWY_INLINE static Words add_window(Words sums, const Patch& patch, size_t top, size_t first_pair, const Taps& taps,
                                     size_t half) {
    for (size_t row = 0; row < kSize; ++row) {
      for (size_t pair = 0; pair < kRowPairs; ++pair) {
        sums = simd::dot_s16(sums, patch[top + row][first_pair + pair][half], taps[row][pair][half]);
      }
    }
    return sums;
  }

  // Saturates to 16 bits: signed ones for an 8-bit output, which its store narrows further.
  HWY_INLINE static Codes narrow(Words first, Words second) {
    const auto centred = [](Words results) {
      if constexpr (sizeof(Code) == 1) return results;
      return simd::Max(results, simd::splat<int32_t>(0)) - simd::splat<int32_t>(kCentre<Code>);
    };
    return toggle_centre<Code>(simd::ReorderDemote2To(simd::Tag<int16_t>(), centred(first), centred(second)));
  }

  size_t chunk_;
  size_t channel_;  // within the chunk
  std::array<Taps, kPhases> taps_;
  std::array<Words, kHalves> biases_;
  std::array<Requantizer, kHalves> requantizers_;
  Road road_ = Road::kOrdinary;  // the first that serves every channel of both halves
};

}  // namespace

template <BlockFormat kInput, size_t kSize, size_t kStride>
void dwconv(const ImageOf<typename CroutonImage<kInput>::Code>& out, const CroutonImage<kInput>& in,
            const DepthwiseFilter& filter) {
  for (size_t channel = 0; channel < out.chunks() * kChunkChannels; channel += kChannels) {
    Convolution<kInput, kSize, kStride>(filter, channel).run(out, in);
  }
}

template DepthwiseKernel<kCrouton8> dwconv<kCrouton8, 3, 1>;
template DepthwiseKernel<kCrouton8> dwconv<kCrouton8, 3, 2>;
template DepthwiseKernel<kCrouton2x2> dwconv<kCrouton2x2, 5, 1>;
template DepthwiseKernel<kCrouton2x2> dwconv<kCrouton2x2, 5, 2>;
template DepthwiseKernel<kCrouton2x2> dwconv<kCrouton2x2, 7, 2>;
template DepthwiseKernel<kCrouton16> dwconv<kCrouton16, 2, 2>;
template DepthwiseKernel<kCrouton16> dwconv<kCrouton16, 3, 1>;
template DepthwiseKernel<kCrouton16> dwconv<kCrouton16, 3, 2>;
template DepthwiseKernel<kCrouton16> dwconv<kCrouton16, 5, 1>;
template DepthwiseKernel<kCrouton16> dwconv<kCrouton16, 5, 2>;
template DepthwiseKernel<kCrouton16> dwconv<kCrouton16, 7, 2>;

}  // namespace kivra
