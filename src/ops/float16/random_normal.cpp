// Normally distributed float16 values, mean + scale z: 32 lanes of a xorshift generator seeded from the op's inputs,
// pairs of 16-bit uniforms, and the Box-Muller transform on the float16 logarithm, square root, sine and cosine. Equal
// seeds give equal bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "kernels/float16_math.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kLanes = 32;
using Words = std::array<uint32_t, kLanes>;

uint32_t xorshift(uint32_t v) {
  v ^= v << 13;
  v ^= v >> 17;
  v ^= v << 5;
  return v;
}

// Four words for each lane. A step gives rotl(s1 * 5, 7) * 9 and mixes the words, which it stores in reverse order.
class Generator {
 public:
  explicit Generator(uint32_t seed) {
    std::array<uint32_t, 5> x{};
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
      x[0] = seed;
      for (size_t k = 0; k < 4; ++k) x[k + 1] = lane + xorshift(x[k]);
      for (size_t slot = 0; slot < 4; ++slot) slots_[slot][lane] = x[4 - slot];
    }
  }

  Words step() {
    Words result;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      uint32_t s0 = slots_[0][lane], s1 = slots_[1][lane], s2 = slots_[2][lane], s3 = slots_[3][lane];
      result[lane] = std::rotl(s1 * 5, 7) * 9;
      const uint32_t t = s1 << 9;
      s2 ^= s0;
      s3 ^= s1;
      s1 ^= s2;
      s0 ^= s3;
      s2 ^= t;
      s3 = std::rotl(s3, 11);
      slots_[0][lane] = s3;
      slots_[1][lane] = s2;
      slots_[2][lane] = s1;
      slots_[3][lane] = s0;
    }
    return result;
  }

 private:
  std::array<Words, 4> slots_{};
};

// The high and low halves of each word as k / 65536, rounded to float16: the high one in the even lane.
std::array<Float16, 2 * kLanes> uniforms(const Words& words) {
  std::array<Float16, 2 * kLanes> u;
  const auto fraction = [](uint32_t k) { return Float16(std::bit_cast<float>(0x3F800000u | k << 7) - 1.0f); };
  for (size_t i = 0; i < kLanes; ++i) {
    u[2 * i] = fraction(words[i] >> 16);
    u[2 * i + 1] = fraction(words[i] & 0xFFFF);
  }
  return u;
}

// The radius sqrt(-2 ln u) by the float16 root's steps on -2 ln u rounded, their last product on the unrounded value.
float radius(Float16 u) {
  const uint16_t least = 0x0400;  // 2^-14
  const float l = Float16(float16_log(std::max(u.bits(), least)));
  const float w = -2.0f * l;
  const RootSteps steps = RootSteps::of(Float16(w).bits());
  return Float16(steps.y2 * (steps.factor * w));
}

struct Normal {
  float mean, scale;

  Float16 operator()(float rho, float trigonometric) const { return Float16(rho * trigonometric * scale + mean); }
};

// 128 values: the cosine terms, then the sine terms.
std::array<Float16, 4 * kLanes> next_block(Generator& generator, const Normal& normal) {
  const auto first = uniforms(generator.step()), second = uniforms(generator.step());
  std::array<Float16, 4 * kLanes> block;
  for (size_t i = 0; i < 2 * kLanes; ++i) {
    const float rho = radius(first[i]);
    const float theta = Float16(float{second[i]} * float{Float16::from_bits(0x4648)});
    block[i] = normal(rho, float16_sin_cos<true>(theta));
    block[2 * kLanes + i] = normal(rho, float16_sin_cos<false>(theta));
  }
  return block;
}

// With w the seed words: w[0] + w[2] when w[1] is 0, else the bits of the seed value plus w[0] as a float.
uint32_t seed_of(const Tensor& value, std::span<const int32_t> w) {
  const auto first = static_cast<uint32_t>(w[0]);
  if (w[1] == 0) return first + static_cast<uint32_t>(w[2]);
  return std::bit_cast<uint32_t>(scalar<float>(value) + static_cast<float>(first));
}

// The output's 64-value vectors take blocks two at a time, a last odd one and a tail each a block of their own.
GraphStatus random_normal_like(FlatTensor<Float16>& out, const Tensor&, const Tensor& seed_value, const Tensor& mean,
                               const Tensor& scale, const FlatTensor<int32_t>& seed_words) {
  if (seed_words.element_count() < 3) return GraphStatus::ShapeMismatch;
  Generator generator(seed_of(seed_value, seed_words.elements()));
  const Normal normal{Float16(scalar<float>(mean)), Float16(scalar<float>(scale))};
  const std::span<Float16> values = out.elements();
  constexpr size_t kVector = 2 * kLanes;
  const size_t whole = values.size() / kVector * kVector;
  for (size_t at = 0; at < whole; at += 2 * kVector) {
    const auto block = next_block(generator, normal);
    std::copy_n(block.begin(), std::min(2 * kVector, whole - at), values.begin() + at);
  }
  if (whole < values.size()) {
    const auto block = next_block(generator, normal);
    std::copy_n(block.begin(), values.size() - whole, values.begin() + whole);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<random_normal_like>, {"RandomNormalLike.fp16@[f,F]e.[f,F]i.t*3.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
