// Three passes over a pixel: its largest code, the sum of the weights, and the weights over their sum.
#include "kernels/softmax/crouton_softmax.h"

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

// `taking_part(channel)` has all ones in the lanes of the vector at that channel that count, whatever the depth.
template <typename Code, typename Selection>
void softmax_pixel(CroutonPixel<Code> out, CroutonPixel<Code> in, size_t depth, const softmax_params params,
                   Selection taking_part) {
  const size_t end = round_up(depth, kChunkChannels);
  const auto selected = [&](Words values, size_t channel) {
    const size_t inside = std::min(depth - std::min(channel, depth), kLanes);
    return simd::IfThenElseZero(simd::FirstN(kWords, inside), values & taking_part(channel));
  };
  const auto codes = [&](size_t channel) { return simd::load_channels<uint32_t>(in, channel); };

  Words largest = word(0);
  for (size_t channel = 0; channel < depth; channel += kLanes) {
    largest = simd::Max(largest, selected(codes(channel), channel));
  }
  largest = simd::MaxOfLanes(kWords, largest);
  const auto weights = [&](size_t channel) { return selected(weights_of(largest - codes(channel), params), channel); };

  Words sums = word(0);
  for (size_t channel = 0; channel < depth; channel += kLanes) sums += weights(channel);

  const auto to_codes = normalizer(Code{}, simd::GetLane(simd::SumOfLanes(kWords, sums)), depth, params);
  for (size_t channel = 0; channel < end; channel += kLanes) {
    simd::store_channels(channel < depth ? to_codes(weights(channel)) : word(0), out, channel);
  }
}

constexpr auto kAllChannels = [](size_t) { return word(~0u); };

// The lists are only ever compared with the number of a block, so nothing that they hold can become an address.
template <typename Code>
class MaskedChannels {
 public:
  MaskedChannels(const SoftmaxMask<Code>& mask, size_t depth) : mask_(mask), slots_(most_mask_runs(depth)) {}

  Words operator()(size_t channel) const {
    const size_t chunk = channel / kChunkChannels;
    if (!lists(kKeptInPart, chunk)) return word(lists(kKeptWhole, chunk) ? ~0u : 0);
    const size_t skipped = mask_.compact_chunks != 0 ? run(kKeptInPart, 0)[0] : 0;
    if (mask_.compact_chunks != 0 && chunk - skipped >= mask_.compact_chunks) return word(0);
    const Words kept = simd::load_channels<uint32_t>(mask_.kept, channel - skipped * kChunkChannels);
    return simd::VecFromMask(kWords, kept != word(0));
  }

 private:
  // Where each list starts in the row, in pairs.
  static constexpr size_t kKeptInPart = 0;
  static constexpr size_t kKeptWhole = kChunkChannels;

  const uint16_t* run(size_t list, size_t slot) const {
    return mask_.runs.chunk(slot / kChunkChannels) + 2 * (list + slot % kChunkChannels);
  }

  bool lists(size_t list, size_t chunk) const {
    for (size_t slot = 0; slot < slots_; ++slot) {
      const uint16_t* bounds = run(list, slot);
      if (bounds[0] > bounds[1]) return false;
      if (bounds[0] <= chunk && chunk <= bounds[1]) return true;
    }
    return false;
  }

  SoftmaxMask<Code> mask_;
  size_t slots_;
};

}  // namespace

void softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                              const softmax_params& params) {
  softmax_pixel(out, in, depth, params, kAllChannels);
}

void softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                              const softmax_params& params) {
  softmax_pixel(out, in, depth, params, kAllChannels);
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
