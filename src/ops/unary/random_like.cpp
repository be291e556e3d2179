// Tensors of pseudo-random codes: uniform over every code, uniform over the codes of an interval, and normal with a
// mean and a deviation. One generator of 32 lanes of 32 bits makes 128 bytes a step; it is seeded afresh from the
// seed words (and, if they say so, a value read at run time) on every execution, so that unchanged operands repeat the
// output.
//
// The 8-bit normal sums eight uniform bytes and scales the sum in half precision; the 16-bit normal is Box-Muller on
// pairs of 10-bit uniforms, with a polynomial logarithm, a refined reciprocal square root and the cubics of the
// 16-bit trigonometric ops, so that no library function decides a code.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "kernels/float_math.h"
#include "ops/unary/wave_cubics.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kLanes = 32;
constexpr size_t kBlockBytes = 4 * kLanes;

uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  return x ^ (x << 5);
}

class LaneGenerator {
 public:
  explicit LaneGenerator(uint32_t seed) {
    for (uint32_t i = 0; i < kLanes; ++i) {
      uint32_t previous = seed;
      for (auto& word : state_[i]) word = previous = i + xorshift(previous);
    }
  }

  // The next 128 bytes: each lane's value, little-endian, lane after lane.
  std::array<uint8_t, kBlockBytes> step() {
    std::array<uint8_t, kBlockBytes> block{};
    for (size_t i = 0; i < kLanes; ++i) {
      auto& [s0, s1, s2, s3] = state_[i];
      const uint32_t value = std::rotl(s2 * 5, 7) * 9;
      for (size_t b = 0; b < 4; ++b) block[4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
      const uint32_t t0 = s0 ^ s2 ^ s3, t1 = s1 ^ s2 ^ s3, t2 = s1 ^ s3 ^ (s2 << 9), t3 = std::rotl(s0 ^ s2, 11);
      s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    return block;
  }

 private:
  std::array<std::array<uint32_t, 4>, kLanes> state_{};
};

// The seed words: the seed, whether to mix in the value read at run time, and an offset used when not.
struct SeedWords {
  uint32_t seed, mix, offset;

  static std::optional<SeedWords> of(const Tensor& parameters) {
    const auto words = try_parameter_span<uint32_t>(parameters, 3);
    if (!words) return std::nullopt;
    return SeedWords{(*words)[0], (*words)[1], (*words)[2]};
  }
  // The value added to the seed as a float, or the offset to it as an integer, each with `extra`.
  uint32_t mixed_as_float(float value, uint32_t extra = 0) const {
    if (mix == 0) return seed + offset + extra;
    return std::bit_cast<uint32_t>(value + static_cast<float>(seed) + static_cast<float>(extra));
  }
};

// Fills `codes` piece by piece: each piece of `piece` codes from what `make` makes of the generator.
template <typename Code, size_t kPiece, typename Make>
void fill_pieces(std::span<Code> codes, LaneGenerator& generator, Make make) {
  for (size_t done = 0; done < codes.size(); done += kPiece) {
    const std::array<Code, kPiece> piece = make(generator);
    std::copy_n(piece.begin(), std::min(kPiece, codes.size() - done), codes.begin() + done);
  }
}

GraphStatus uniform(FlatTensor<uint8_t>& out, const Tensor&, const Tensor& seed_value, const Tensor& parameters) {
  const auto words = SeedWords::of(parameters);
  if (!words) return GraphStatus::BadParameter;
  LaneGenerator generator(words->mixed_as_float(scalar<float>(seed_value)));
  fill_pieces<uint8_t, kBlockBytes>(out.elements(), generator, [](LaneGenerator& g) { return g.step(); });
  return GraphStatus::Ok;
}

// The codes of [low, high] where both limits lie on one side of 0; otherwise every code.
GraphStatus uniform_within(FlatTensor<uint8_t>& out, const Tensor&, const Tensor& seed_value, const Tensor& low_tensor,
                           const Tensor& high_tensor, const Tensor& parameters) {
  const auto words = SeedWords::of(parameters);
  if (!words) return GraphStatus::BadParameter;
  const float value = scalar<float>(seed_value), low = scalar<float>(low_tensor), high = scalar<float>(high_tensor);
  const uint32_t seed = words->mix != 0 ? words->seed + std::bit_cast<uint32_t>(value) : words->seed + words->offset;
  const float step = out.interface().scale(), zero = static_cast<float>(out.interface().offset());
  int32_t lowest = 0, highest = 255;
  if (low > 0 && high > 0) {
    lowest = std::clamp(truncate_to<int32_t>(std::ceil(low / step + zero)), 0, 255);
  } else if (low < 0 && high < 0) {
    const int32_t top = truncate_to<int32_t>(high / step + zero);
    highest = lowest > top ? lowest : std::min(top, 255);
  }
  const int32_t range = highest - lowest;
  if (range < 255) {
    KIVRA_WARNING("random_uniform_like", 147,
                  "RandomUniformLike: sampling restricted to quantized byte range [%d, %d] for [%f, %f] (scale=%f)\n",
                  lowest, highest, double{low}, double{high}, double{step});
  }
  LaneGenerator generator(seed);
  fill_pieces<uint8_t, kBlockBytes>(out.elements(), generator, [=](LaneGenerator& g) {
    std::array<uint8_t, kBlockBytes> block = g.step();
    if (range < 255) {
      for (uint8_t& byte : block) byte = static_cast<uint8_t>(lowest + ((byte * (range + 1)) >> 8));
    }
    return block;
  });
  return GraphStatus::Ok;
}

// The standard deviation of a sum of eight uniform bytes, and its mean.
constexpr float kSumDeviation = 209.0215f;
constexpr float kSumMean = 1020.0f;

GraphStatus normal_bytes(FlatTensor<uint8_t>& out, const Tensor&, const Tensor& seed_value, const Tensor& mean,
                         const Tensor& deviation, const Tensor& parameters) {
  const auto words = SeedWords::of(parameters);
  if (!words) return GraphStatus::BadParameter;
  const float step = out.interface().scale(), zero = static_cast<float>(out.interface().offset());
  const float per_sum = scalar<float>(deviation) / step / kSumDeviation;
  const Float16 scale(per_sum);
  const Float16 base(std::fma(-kSumMean, per_sum, scalar<float>(mean) / step + zero) + 0.5f);
  LaneGenerator generator(words->mixed_as_float(scalar<float>(seed_value)));
  fill_pieces<uint8_t, kBlockBytes>(out.elements(), generator, [=](LaneGenerator& g) {
    std::array<uint32_t, kBlockBytes> sums{};
    for (int draw = 0; draw < 8; ++draw) {
      const std::array<uint8_t, kBlockBytes> block = g.step();
      for (size_t k = 0; k < kBlockBytes; ++k) sums[k] += block[k];
    }
    std::array<uint8_t, kBlockBytes> codes{};
    for (size_t k = 0; k < kBlockBytes; ++k) {
      const Float16 spread(static_cast<float>(sums[k]) * float{scale});
      const Float16 code(float{base} + float{spread});
      codes[k] = static_cast<uint8_t>(std::clamp(truncate_to<int32_t>(float{code}), 0, 255));
    }
    return codes;
  });
  return GraphStatus::Ok;
}

// ln(1 + x) on [-0.5, 0].
float log_one_plus(float x) {
  return x * (1.0011473894f + x * (-0.4756100476f + x * (0.5189343691f + x * (0.3567901552f + x * 0.9953146577f))));
}

// ln u for a normal float u in (0, 1): the mantissa in [0.5, 1) by the polynomial, the exponent times ln 2.
float log_of_fraction(float u) {
  const auto bits = std::bit_cast<uint32_t>(u);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 126;
  const float mantissa = std::bit_cast<float>((bits & 0x807FFFFFu) | (126u << 23));
  return log_one_plus(mantissa - 1.0f) + static_cast<float>(exponent) * 0.6931472f;
}

// cos and sin of a 16-bit fraction of a full turn, in 16384ths, by quadrant symmetry.
std::pair<int32_t, int32_t> turn(uint16_t fraction) {
  const auto within = static_cast<uint16_t>((fraction & 0x3FFF) << 2);
  const int32_t c = unary::quarter_cosine(within), s = unary::quarter_sine(within);
  switch (fraction >> 14) {
    case 0:
      return {c, s};
    case 1:
      return {-s, c};
    case 2:
      return {-c, -s};
    default:
      return {s, -c};
  }
}

// A 10-bit fraction from the top of a halfword, as 1.f - 1 in half precision.
float ten_bit_fraction(uint16_t halfword) { return static_cast<float>(halfword >> 6) / 1024.0f; }

GraphStatus normal_halfwords(FlatTensor<uint16_t>& out, const Tensor&, const Tensor& seed_value, const Tensor& mean,
                             const Tensor& deviation, const Tensor& parameters) {
  const auto words = SeedWords::of(parameters);
  if (!words) return GraphStatus::BadParameter;
  constexpr uint32_t kStreamOffset = 131;
  const float step = out.interface().scale();
  const float centre = scalar<float>(mean) / step + static_cast<float>(out.interface().offset());
  const float spread = scalar<float>(deviation) / step;
  LaneGenerator generator(words->mixed_as_float(scalar<float>(seed_value), kStreamOffset));
  const auto code = [=](float z) {
    return static_cast<uint16_t>(std::clamp(truncate_to<int32_t>(centre + spread * z + 0.5f), 0, 65535));
  };
  // Each pair of pieces of 64 codes: the cosines, then the sines.
  fill_pieces<uint16_t, kBlockBytes>(out.elements(), generator, [=](LaneGenerator& g) {
    const std::array<uint8_t, kBlockBytes> first = g.step(), second = g.step();
    std::array<uint16_t, kBlockBytes> codes{};
    for (size_t k = 0; k < kBlockBytes / 2; ++k) {
      const auto u1 = std::max(ten_bit_fraction(static_cast<uint16_t>(first[2 * k] | first[2 * k + 1] << 8)), 0x1p-14f);
      const float u2 = ten_bit_fraction(static_cast<uint16_t>(second[2 * k] | second[2 * k + 1] << 8));
      const float v = -2.0f * log_of_fraction(u1);
      float y = inverse_sqrt_estimate(v);
      y = y * (1.5f - 0.5f * v * y * y);
      y = y * (1.5f - 0.5f * v * y * y);
      const float radius = v * y;
      const auto [c, s] = turn(static_cast<uint16_t>(truncate_to<int32_t>(u2 * 65535.0f)));
      codes[k] = code(radius * static_cast<float>(c) / 16384.0f);
      codes[k + kBlockBytes / 2] = code(radius * static_cast<float>(s) / 16384.0f);
    }
    return codes;
  });
  return GraphStatus::Ok;
}

constexpr uint32_t kSixOperands = 0x82, kFourOperands = 0x62;

constexpr OpVariant kVariants[] = {
    {op<normal_bytes>, {"RandomNormalLike@{f,F}B.{f,F}i.t*3.fi"}, kSixOperands},
    {op<normal_halfwords>, {"RandomNormalLike@{f,F}H.{f,F}i.t*3.fi"}, kSixOperands},
    {op<uniform>, {"RandomUniformLike@{f,F}B*2.t.fi", "RandomUniformLike@{f,F}B.{f,F}i.t.fi"}, kFourOperands},
    {op<uniform_within>,
     {"RandomUniformLike^010@{f,F}B*2.t*3.fi", "RandomUniformLike^010@{f,F}B.{f,F}i.t*3.fi"},
     kSixOperands},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
