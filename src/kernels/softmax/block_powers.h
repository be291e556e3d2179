// The powers of the blocked float16 softmax: 2^-|d k| from the bits of d k for a float16 distance d, computed, or
// looked up by the code of d in a table made from the same steps.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/float_math.h"
#include "kernels/simd.h"

namespace kivra::block_powers {

using Floats = simd::Vector<float>;
inline constexpr simd::Tag<float> kFloats;
inline constexpr size_t kLanes = simd::kLanes<float>;

// The linear power of a NaN: a quiet NaN so far above the infinities that the bend, which lowers no word by as much as
// 2^20, leaves a quiet NaN.
inline constexpr int32_t kNaNLinear = 0x7FFFFFFF;
static_assert(std::bit_cast<uint32_t>(bend_power_of_two(kNaNLinear)) >> 22 == 0x1FF);

// 2^-|y| read as a float whose fraction rises in a straight line between powers of two: y's significand in fixed
// point with 23 fraction bits, shifted by 127 less its exponent (limited to [-5, 31]) and taken from the bits of 1.0.
// Below 64 the shifted significand is |y| 2^23 truncated, which one conversion gives; from 64 up (infinities too) the
// shift stops at 5 to the left, as though y's exponent were that of 32. A NaN, whose bits are no number, gives
// kNaNLinear, as IEEE arithmetic gives a NaN.
HWY_INLINE simd::Vector<int32_t> linear_power_of_two(Floats y) {
  const auto word = simd::splat<int32_t>;
  const auto magnitude = simd::bit_cast<int32_t>(simd::Abs(y));
  const auto large = magnitude > word(0x427FFFFF);
  const auto kept = simd::IfThenElse(large, (magnitude & word(0x7FFFFF)) | word(0x42000000), magnitude);
  const auto linear =
      word(float_steps::kOneBits) - simd::truncate_in_range(simd::bit_cast<float>(kept) * simd::splat<float>(0x1p23f));
  return simd::IfThenElse(simd::RebindMask(simd::Tag<int32_t>(), simd::IsNaN(y)), word(kNaNLinear), linear);
}

// The same bent towards the curve.
HWY_INLINE Floats inverse_power_of_two(Floats y) { return simd::bend_power_of_two(linear_power_of_two(y)); }

// The same for one float.
inline float inverse_power_of_two(float y) {
  if (y != y) return bend_power_of_two(kNaNLinear);
  const uint32_t magnitude = std::bit_cast<uint32_t>(y) & 0x7FFFFFFFu;
  const auto significand = static_cast<int32_t>((magnitude & 0x7FFFFF) | 0x800000);
  const int32_t shift = std::clamp(127 - static_cast<int32_t>(magnitude >> 23), -5, 31);
  const int32_t fixed = shift >= 0 ? significand >> shift : significand << -shift;
  return bend_power_of_two(float_steps::kOneBits - fixed);
}

// A power depends on |d k| alone, so both signs of a code share an entry: entry i holds the power of the codes i and
// i | 0x8000, and its float16 rounding is made again where it is needed, which keeps the table half as large and so
// more of it in the first-level cache. After the entries, one item says whether the table was made at all and the
// next holds the bits of the k that it was made for.
inline constexpr size_t kDistanceMagnitudes = 0x8000;
inline constexpr size_t kPowerTableItems = kDistanceMagnitudes + 2;

// Only narrow vectors look powers up. Between two ops the activations push much of a table out of the caches, and
// then a lookup waits on memory for every lane; sixteen lanes compute their powers in less time than that.
inline constexpr bool kLooksUpPowers = kLanes < 16;

// The table in `area` for k, made there unless it already holds it; none for a NaN k or too small an area.
inline const float* power_table(std::span<float> area, float k) {
  if (area.size() < kPowerTableItems || std::isnan(k)) return nullptr;
  float* const table = area.data();
  float* const made = table + kDistanceMagnitudes;
  const auto k_bits = std::bit_cast<uint32_t>(k);
  if (made[0] != 0.0f && std::bit_cast<uint32_t>(made[1]) == k_bits) return table;
  const Floats scale = simd::splat<float>(k);
  alignas(HWY_MAX_BYTES) uint16_t codes[kLanes];
  for (size_t code = 0; code < kDistanceMagnitudes; code += kLanes) {
    for (size_t i = 0; i < kLanes; ++i) codes[i] = static_cast<uint16_t>(code + i);
    const Floats power = inverse_power_of_two(simd::widen_float16(simd::Load(simd::HalfWordTag(), codes)) * scale);
    simd::StoreU(power, kFloats, table + code);
  }
  made[0] = 1.0f;
  made[1] = std::bit_cast<float>(k_bits);
  return table;
}

// The entries of the table that distances with these codes read.
HWY_INLINE simd::HalfWords magnitudes_of(simd::HalfWords distance_codes) {
  return distance_codes & simd::Set(simd::HalfWordTag(), kDistanceMagnitudes - 1);
}

// The powers of the distances with these codes, from the table, or computed where there is none.
HWY_INLINE Floats powers_of(simd::HalfWords distance_codes, Floats scale, const float* table) {
  return table == nullptr ? inverse_power_of_two(simd::widen_float16(distance_codes) * scale)
                          : simd::gather_halfword_indexed(table, magnitudes_of(distance_codes));
}

// The powers from the table of kLanes distances whose magnitudes_of are stored from `magnitudes` on: a loop that has
// stored them reads each straight into the address of its entry.
HWY_INLINE Floats powers_at(const uint16_t* magnitudes, const float* table) {
  return simd::gather_halfword_indexed_at(table, magnitudes);
}

}  // namespace kivra::block_powers
