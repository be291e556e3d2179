#include "kernels/elementwise/sum.h"

#include <algorithm>
#include <cmath>

#include "kernels/elementwise/lane_steps.h"

namespace kivra {
namespace {

using simd::splat;

// Multipliers split so that both parts are signed bytes, with low parts from -64 to 63. Then a pair of input bytes
// needs two dot products and no other multiplication.
struct PairWeights {
  int high[2];
  int low[2];

  explicit PairWeights(const Sum8& sum) {
    for (int i = 0; const SplitMultiplier part : {sum.a_multiplier, sum.b_multiplier}) {
      const bool carries = part.low >= 64;
      high[i] = part.high + carries;
      low[i++] = part.low - 128 * carries;
    }
  }

  // Whether no sum can leave 16 bits, in this split or in the original one. Sound multipliers nearly always pass.
  bool are_exact() const {
    const auto fits = [](int weight) { return weight > INT8_MIN + 1 && weight < INT8_MAX; };
    return fits(high[0]) && fits(high[1]) && fits(high[0] + high[1]) && low[0] < 64 && low[1] < 64;
  }
};

void add_in_pairs(const PairWeights& weights, const ByteOutputStage& finish, size_t count, uint8_t* out,
                  const uint8_t* a, const uint8_t* b) {
  const auto high = simd::alternate<int8_t>(weights.high[0], weights.high[1]);
  const auto low = simd::alternate<int8_t>(weights.low[0], weights.low[1]);
  const auto of_pairs = [=](auto pairs) {
    const auto in_128ths = simd::dot_pairs_u8_s8(pairs, high) + simd::ShiftRight<7>(simd::dot_pairs_u8_s8(pairs, low));
    return finish(simd::ShiftRight<1>(in_128ths));
  };
  const auto sum = [=](auto x, auto y) {
    return simd::narrow_halves(of_pairs(simd::zip_lower(x, y)), of_pairs(simd::zip_upper(x, y)));
  };
  simd::transform<uint8_t>(count, sum, out, a, b);
}

// Whether a 16-bit term's multiplier stands for its ratio well enough: with 14 significant bits, or within half a code
// over the whole range of the codes. The shift that the larger ratio sets can leave the smaller one with neither.
bool keeps_its_ratio(float ratio, uint32_t multiplier, int shift) {
  constexpr uint32_t kFourteenBits = 1 << 13;
  constexpr double kLargestDistance = UINT16_MAX;
  const double error = std::abs(std::ldexp(static_cast<double>(multiplier), -(shift + 1)) - double{ratio});
  return multiplier >= kFourteenBits || error * kLargestDistance <= 0.5;
}

}  // namespace

std::optional<Sum8> Sum8::of(SumTerm a, SumTerm b, int32_t out_zero) {
  constexpr float kMargin = 0x1.001002p0f;  // lest rounding lift the multipliers to 16384
  constexpr int kExponentOf32 = biased_exponent(32.0f);
  constexpr int kLargestShift = 7;

  const float largest = std::max({std::abs(a.ratio + b.ratio), std::abs(a.ratio), std::abs(b.ratio)});
  const int finest = std::min(kExponentOf32 - biased_exponent(largest * kMargin), kLargestShift);

  // The offset is added in the 16 bits of the lanes. A difference of inputs with high zeros can need more at the
  // finest shift, and each shift less halves it at the cost of a bit of the multipliers. Zeros within the codes
  // leave it room at a shift of 0.
  for (int shift = finest; shift >= 0; --shift) {
    const int64_t a_multiplier = round_to<int16_t>(std::ldexp(a.ratio, 8 + shift));
    const int64_t b_multiplier = round_to<int16_t>(std::ldexp(b.ratio, 8 + shift));
    const int64_t zeros = rounding_shift_right(a_multiplier * a.zero + b_multiplier * b.zero, 8);
    const int64_t offset = shift_left(int64_t{out_zero}, shift) - zeros;
    if (offset != static_cast<int16_t>(offset)) continue;
    return Sum8{SplitMultiplier::of(a_multiplier), SplitMultiplier::of(b_multiplier), static_cast<int16_t>(offset),
                shift};
  }
  return std::nullopt;
}

void Sum8::operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const {
  const ByteOutputStage finish(offset, shift);
  if (const PairWeights weights(*this); weights.are_exact()) return add_in_pairs(weights, finish, count, out, a, b);

  const auto a_high = splat<int16_t>(a_multiplier.high), a_low = splat<int16_t>(a_multiplier.low);
  const auto b_high = splat<int16_t>(b_multiplier.high), b_low = splat<int16_t>(b_multiplier.low);
  const auto sum = [=](auto x, auto y) {
    const auto low = simd::ShiftRight<7>(simd::bit_cast<uint16_t>(x * a_low + y * b_low));
    return finish(simd::halving_add(x * a_high + y * b_high, simd::bit_cast<int16_t>(low)));
  };
  transform_bytes(count, sum, out, a, b);
}

std::optional<Sum16> Sum16::of(SumTerm a, SumTerm b, int32_t out_zero, float ceiling, bool subtracts) {
  constexpr int kExponentOf8192 = biased_exponent(8192.0f);
  constexpr int kLargestShift = 15;

  const int shift = std::min(kExponentOf8192 - biased_exponent(ceiling), kLargestShift);
  if (shift < 0) return std::nullopt;

  const auto multiplier = [=](float ratio) -> uint16_t {
    return std::min<uint32_t>(round_to<uint32_t>(std::ldexp(ratio, shift + 1)), INT16_MAX);
  };
  if (!keeps_its_ratio(a.ratio, multiplier(a.ratio), shift) || !keeps_its_ratio(b.ratio, multiplier(b.ratio), shift)) {
    return std::nullopt;
  }
  const uint32_t a_zero = multiplier(a.ratio) * static_cast<uint32_t>(a.zero);
  const uint32_t b_zero = multiplier(b.ratio) * static_cast<uint32_t>(b.zero);
  if (subtracts) {
    // A difference's offset is signed: one beyond 32 bits, as a fine shift with high zeros gives, has no sum.
    const int64_t offset = (int64_t{out_zero} << shift) - ((int64_t{a_zero} - int64_t{b_zero}) >> 1);
    if (offset < INT32_MIN || offset > INT32_MAX) return std::nullopt;
    return Sum16{.a_multiplier = multiplier(a.ratio),
                 .b_multiplier = multiplier(b.ratio),
                 .offset = static_cast<int32_t>(offset),
                 .shift = shift,
                 .subtracts = true};
  }
  return Sum16{.a_multiplier = multiplier(a.ratio),
               .b_multiplier = multiplier(b.ratio),
               .offset = wrapping_sub(shift_left(out_zero, shift), static_cast<int32_t>((a_zero + b_zero) >> 1)),
               .shift = shift};
}

void Sum16::operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const {
  const auto a_factor = splat<int32_t>(a_multiplier);
  const auto b_factor = splat<int32_t>(subtracts ? -b_multiplier : b_multiplier);
  // A difference is signed, but a sum needs all 32 bits and must not be halved as if it had a sign.
  const auto kept_bits = splat<int32_t>(subtracts ? -1 : INT32_MAX);
  const auto sum = [=, *this](auto x, auto y) {
    const auto total = (x ^ splat<int32_t>(a_mask)) * a_factor + (y ^ splat<int32_t>(b_mask)) * b_factor;
    return offset_and_shift(simd::ShiftRight<1>(total) & kept_bits, offset, shift);
  };
  simd::transform<int32_t>(count, sum, out, a, b);
}

void SignedSum16::operator()(size_t count, int16_t* out, const int16_t* a, const int16_t* b) const {
  const auto sum = [*this](auto x, auto y) {
    const auto total = simd::saturating_add(x * splat<int32_t>(a_multiplier), y * splat<int32_t>(b_multiplier));
    return simd::shift_right(total, std::max(shift, 0));
  };
  simd::transform<int32_t>(count, sum, out, a, b);
}

}  // namespace kivra
