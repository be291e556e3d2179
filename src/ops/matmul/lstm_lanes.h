// The output state of a quantized LSTM step in vectors: every lane gives exactly what the scalar steps of
// lstm_parts.h give for one cell.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernels/simd.h"
#include "kernels/simd_fixed_point.h"
#include "ops/matmul/lstm_parts.h"

namespace kivra {

// floor(value) limited to [0, 65535] in every lane, with NaN as 0.
HWY_INLINE simd::Vector<int32_t> limited_floor(simd::Vector<float> value) {
  const auto floor = simd::Floor(value);
  return simd::ConvertTo(simd::Tag<int32_t>(),
                         simd::Min(simd::Max(floor, simd::Zero(simd::Tag<float>())), simd::splat<float>(65535.0f)));
}

// OutputStateFormation's byte in every 32-bit lane, from codes q_o and q_t of 0 to 65535.
HWY_INLINE simd::Vector<int32_t> output_state_lanes(const OutputStateFormation& f, simd::Vector<int32_t> q_o,
                                                    simd::Vector<int32_t> q_t) {
  const auto word = simd::splat<int32_t>;
  // Lanes multiply modulo 2^32, as the formation's unsigned product does.
  const auto product = q_o * q_t - q_t * word(f.gate_zero) - q_o * word(f.cell_zero) + word(f.product_addend);
  const auto y = simd::saturating_add(simd::q31_multiply(product, word(f.multiplier)), word(f.addend));
  // A saturated y + 4 gives the same limited code as the exact one.
  const auto v = simd::clamp(simd::ShiftRight<3>(simd::saturating_add(y, word(4))), 0, 65535);
  const auto flipped = simd::ShiftRight<16>(simd::ShiftLeft<16>(v ^ word(0x7FFF)));
  const auto scaled = simd::clamp(simd::rounding_shift_right(flipped * word(f.scale), 15), -32768, 32767);
  const auto z = simd::clamp(scaled + word(f.offset), -32768, 32767);
  return simd::clamp(simd::rounding_shift_right(z, static_cast<int>(std::min<uint32_t>(f.shift, 31))), 0, 255);
}

}  // namespace kivra
