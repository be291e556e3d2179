// Three passes over a pixel: its largest code, the sum of the weights, and the weights over their sum.
#include "kernels/softmax/crouton_softmax.h"

#include <algorithm>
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

// 1 / value is about fraction / 2^(32 + shift).
struct Reciprocal {
  uint32_t fraction;
  int shift;

  // Five Newton steps, which approach from below.
  static Reciprocal of(uint64_t wide_value) {
    const auto value = saturate_cast<uint32_t>(wide_value);
    const int shift = 15 - std::countl_zero(value);
    const int64_t one = shift_left(int64_t{0x10000}, shift);
    int64_t estimate = 0x8000;
    for (int step = 0; step < 5; ++step) {
      const int64_t error = one - (value * estimate >> 16);
      estimate = clamp_to<int64_t>(estimate + shift_right(error * estimate >> 16, shift), 0, 0xFFFF);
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

auto normalizer(uint16_t, uint32_t sum, size_t, const softmax_params& params) {
  const Reciprocal reciprocal = Reciprocal::of(uint64_t{sum} * params.out_mult >> 16);
  const int shift = reciprocal.shift + 48 - out_shift_of(params);
  return [=](Words weights) { return scale_down(weights * word(reciprocal.fraction), shift); };
}

// How a depth block of a pixel takes part: not at all, with every channel, or with the channels its mask keeps.
enum class Block : uint8_t { kOut, kWhole, kInPart };

// Room for a pixel's codes, then its weights, and the lanes that take part: on the stack for the usual depths.
class PixelWords {
 public:
  explicit PixelWords(size_t depth) : vectors_(ceil_div(depth, kLanes)), chunks_(ceil_div(depth, kChunkChannels)) {
    if (vectors_ * kLanes > kOnStack) words_.resize(2 * vectors_ * kLanes);
    if (chunks_ > kOnStack / kLanes) blocks_.resize(chunks_);
  }

  size_t vectors() const { return vectors_; }
  uint32_t* values(size_t vector) { return first() + vector * kLanes; }
  uint32_t* lanes(size_t vector) { return first() + (vectors_ + vector) * kLanes; }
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

  Words largest = word(0);
  for (size_t vector = 0; vector < row.vectors(); ++vector) {
    const Block block = block_of(vector);
    if (block == Block::kOut) continue;
    const size_t channel = vector * kLanes;
    const Words inside = simd::VecFromMask(kWords, simd::FirstN(kWords, std::min(depth - channel, kLanes)));
    const Words lanes = block == Block::kWhole ? inside : inside & selection.kept(channel);
    const Words codes = simd::load_channels<uint32_t>(in, channel) & lanes;
    simd::store_as(codes, row.values(vector));
    simd::store_as(lanes, row.lanes(vector));
    largest = simd::Max(largest, codes);
  }
  largest = simd::MaxOfLanes(kWords, largest);

  Words sums = word(0);
  for (size_t vector = 0; vector < row.vectors(); ++vector) {
    if (block_of(vector) == Block::kOut) continue;
    const Words codes = simd::load(row.values(vector));
    const Words weights = weights_of(largest - codes, params) & simd::load(row.lanes(vector));
    simd::store_as(weights, row.values(vector));
    sums += weights;
  }

  const auto to_codes = normalizer(Code{}, simd::GetLane(simd::SumOfLanes(kWords, sums)), depth, params);
  const size_t end = round_up(depth, kChunkChannels);
  for (size_t channel = 0; channel < end; channel += kLanes) {
    const size_t vector = channel / kLanes;
    const bool counts = channel < depth && block_of(vector) != Block::kOut;
    simd::store_channels(counts ? to_codes(simd::load(row.values(vector))) : word(0), out, channel);
  }
}

struct AllChannels {
  static void blocks(Block* blocks, size_t chunks) { std::fill_n(blocks, chunks, Block::kWhole); }
  static Words kept(size_t) { return word(~0u); }
};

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

 private:
  // Where each list starts in the row, in pairs.
  static constexpr size_t kKeptInPart = 0;
  static constexpr size_t kKeptWhole = kChunkChannels;

  const uint16_t* run(size_t list, size_t slot) const {
    return mask_.runs.chunk(slot / kChunkChannels) + 2 * (list + slot % kChunkChannels);
  }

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

void softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                              const softmax_params& params) {
  softmax_pixel(out, in, depth, params, AllChannels{});
}

void softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                              const softmax_params& params) {
  softmax_pixel(out, in, depth, params, AllChannels{});
}

void masked_softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                                     const SoftmaxMask<uint8_t>& mask, const softmax_params& params) {
  softmax_pixel(out, in, depth, params, MaskedChannels(mask, depth));
}

void masked_softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                     const SoftmaxMask<uint16_t>& mask, const softmax_params& params) {
  softmax_pixel(out, in, depth, params, MaskedChannels(mask, depth));
}

}  // namespace kivra
