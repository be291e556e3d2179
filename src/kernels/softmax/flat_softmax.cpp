/*
 * Turns rows of integer codes into float probabilities in three steps. Each code becomes its
 * scaled distance from the likeliest code of its row, then 2 is raised to these exponents in place
 * in the output, and each row is divided by its own sum. The float entry points share one
 * template; the 8-bit one for rows of two only reads a table.
 */
#include "kernels/softmax/flat_softmax.h"

#include <algorithm>
#include <array>
#include <numbers>
#include <numeric>
#include <span>

#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

// Short rows share vectors: this many elements, which stay in the cache, go through each stage together.
constexpr size_t kStageElements = 2048;

// 2^x for x up to 0. The integer part becomes the exponent, and a cubic in Q15 of the rest the fraction.
simd::Vector<float> power_of_two(simd::Vector<float> x) {
  const auto word = simd::splat<int32_t>;
  // The shift below rounds down and the mask keeps a fraction from 0 up: -0.5 becomes -16384,
  // which splits into -1 and 16384, for about 0.5 * 1.414. The clamp at -127 gives all zero bits,
  // thus 0.0, where the exponent field would otherwise go negative.
  const auto fixed = simd::Max(simd::truncate_to_int32(x * simd::splat<float>(0x1p15f)), word(-127 * 0x8000));
  const auto fraction = fixed & word(0x7FFF);
  const auto times_fraction = [&](auto value) { return simd::ShiftRight<15>(value * fraction + word(0x4000)); };
  // The coefficients add up to 0x8000, so the cubic rises from 0 to just under 1 and never spills
  // into the exponent's bits.
  const auto cubic = times_fraction(times_fraction(times_fraction(word(0x0928)) + word(0x1E75)) + word(0x5863));
  return simd::bit_cast<float>(simd::ShiftLeft<23>(simd::ShiftRight<15>(fixed) + word(127)) +
                               simd::ShiftLeft<8>(cubic));
}

// The order of the additions is fixed, so that the sum does not depend on the width of a vector.
float sum_of(std::span<const float> values) {
  std::array<float, 16> partial = {};
  if (values.size() < partial.size()) return std::accumulate(values.begin(), values.end(), 0.0f);
  for (; values.size() >= partial.size(); values = values.subspan(partial.size())) {
    for (size_t i = 0; i < partial.size(); ++i) partial[i] += values[i];
  }
  return std::accumulate(values.begin(), values.end(), std::accumulate(partial.begin(), partial.end(), 0.0f));
}

template <typename Code>
void write_exponents(float* out, std::span<const Code> row, float factor) {
  // With a negative factor the smallest code is the likeliest. No exponent then exceeds 0, as
  // power_of_two requires.
  const int32_t likeliest = factor < 0 ? std::ranges::min(row) : std::ranges::max(row);
  for (size_t i = 0; i < row.size(); ++i) out[i] = static_cast<float>(row[i] - likeliest) * factor;
}

void normalize(std::span<float> row) {
  // The likeliest code weighs exactly 1, so the sum cannot be 0.
  const float reciprocal = 1 / sum_of(row);
  for (float& value : row) value *= reciprocal;
}

template <typename Code>
void softmax_rows(float* out, const Code* in, float scale, size_t depth, size_t rows) {
  if (depth == 0) return;
  const float factor = scale / std::numbers::ln2_v<float>;
  // A stage holds whole rows, and at least one: a depth of 100 gives 20 rows, a depth of 3000 a
  // single one.
  const size_t stage = std::max<size_t>(kStageElements / depth, 1) * depth;
  for (size_t first = 0; first < rows * depth; first += stage) {
    const size_t last = std::min(first + stage, rows * depth);
    for (size_t row = first; row < last; row += depth) write_exponents<Code>(out + row, {in + row, depth}, factor);
    simd::transform<float>(last - first, power_of_two, out + first, out + first);
    for (size_t row = first; row < last; row += depth) normalize({out + row, depth});
  }
}

}  // namespace

void softmax_approx(float* out, const uint8_t* in, float scale, size_t depth, size_t rows) {
  softmax_rows(out, in, scale, depth, rows);
}

void softmax_h_approx(float* out, const uint16_t* in, float scale, size_t depth, size_t rows) {
  softmax_rows(out, in, scale, depth, rows);
}

void softmax_approx_shortd(float* out, const uint8_t* in, float scale, size_t depth, size_t rows) {
  softmax_rows(out, in, scale, depth, rows);
}

void softmax_h_approx_shortd(float* out, const uint16_t* in, float scale, size_t depth, size_t rows) {
  softmax_rows(out, in, scale, depth, rows);
}

void softmax_h_d2_approx(float* out, const uint16_t* in, float scale, size_t count) {
  softmax_rows(out, in, scale, 2, count / 2);
}

void softmax_b_d2_approx(uint8_t* out, const uint8_t* in, const uint8_t* table, size_t count) {
  for (size_t i = 0; i + 1 < count; i += 2) {
    // Both codes are read before either result is written, so the output may be the input. An odd
    // last code is skipped.
    const int difference = in[i] - in[i + 1];
    const uint8_t larger = table[std::abs(difference)];
    out[i] = difference > 0 ? larger : 255 - larger;
    out[i + 1] = 255 - out[i];
  }
}

}  // namespace kivra
