/*
 * Maps quantized codes from one scale and zero to another in integer arithmetic, changes their
 * width, and takes the minimum or maximum of two arrays. Each call builds a lambda from its
 * struct's constants and hands it to a transform that runs it over the lanes. The common path is
 * distance from a zero, multiplication, offset, then a right shift, so offsets are held in units
 * from before that shift. The 8-bit minimum and maximum reuse the map of the byte rescaling for
 * both inputs.
 */
#include "kernels/elementwise/rescale.h"

#include "kernels/elementwise/lane_steps.h"

namespace kivra {
namespace {

using simd::splat;

// Taking this off brings codes of 0 to 65535 into the signed 16-bit range.
constexpr int32_t kMiddleCode = 32768;

auto lane_function(const RescaleToBytes& map) {
  return [map, finish = ByteOutputStage(map.offset, map.shift)](simd::Vector<int16_t> codes) {
    // Product and sum may wrap, as only the final distance has to fit 16 bits: with a gain of 256
    // and a start of -32768, code 255 gives 65280 - 32768 = 32512.
    const auto spread = splat<int16_t>(map.start) + codes * splat<int16_t>(map.gain);
    return simd::clamp(finish(simd::rounding_q15_multiply(spread, splat<int16_t>(map.multiplier))), map.low, map.high);
  };
}

}  // namespace

// For zeros of 10 in and 5 out, shifts of 4 left and 3 right and a mantissa of 16384, the start is
// -160, the gain 16 and the offset 40. Code 25 then gives 240, halved to 120, and (120 + 40) / 8 =
// 20.
RescaleToBytes RescaleToBytes::of(PackedScale scale, ZeroPair zeros) {
  return {.start = shift_left<int16_t>(-static_cast<uint8_t>(zeros.in), scale.left_shift),
          .gain = shift_left<int16_t>(1, scale.left_shift),
          .multiplier = scale.mantissa,
          .offset = shift_left<int16_t>(zeros.out, scale.right_shift),
          .shift = scale.right_shift};
}

template <typename Code>
void RescaleToBytes::operator()(size_t count, uint8_t* out, const Code* in) const {
  if constexpr (sizeof(Code) == 1) {
    transform_bytes(count, lane_function(*this), out, in);
  } else {
    simd::transform<int16_t>(count, lane_function(*this), out, in);
  }
}

// The template's body is in this source file, so each input type that callers use needs an
// instantiation here.
template void RescaleToBytes::operator()(size_t, uint8_t*, const uint8_t*) const;
template void RescaleToBytes::operator()(size_t, uint8_t*, const uint16_t*) const;
template void RescaleToBytes::operator()(size_t, uint8_t*, const int16_t*) const;

void RescaleBytesToWords::operator()(size_t count, uint16_t* out, const uint8_t* in) const {
  const auto rescale = [*this](auto codes) {
    // Halving within the addition keeps the carry of a sum that would overflow 32 bits. It also
    // means the total division is by 2^(shift + 1).
    const auto halved = simd::halving_add(codes * splat<int32_t>(gain * multiplier), splat<int32_t>(offset));
    return simd::clamp(simd::rounding_shift_right(halved, shift), low, high);
  };
  simd::transform<int32_t>(count, rescale, out, in);
}

void RescaleWords::operator()(size_t count, uint16_t* out, const uint16_t* in) const {
  const auto factor = splat<int32_t>(multiplier);
  const auto rounds = simd::alternate<int32_t>(rounds_even, rounds_odd);
  // Codes are counted from the middle, which takes the multiplier itself off the product.
  const int32_t centered_offset = wrapping_add(offset, multiplier);
  const auto rescale = [=, *this](auto codes) {
    const auto centered = codes - splat<int32_t>(kMiddleCode);
    // Bit 14 of the product is the half that the Q15 multiplication drops. A product of 49152 is
    // 1.5 in Q15: it gives 1, and 2 where the mask for the even or odd lane lets the bit through.
    const auto half = simd::ShiftRight<14>(factor * centered) & rounds;
    const auto scaled = simd::q15_multiply(factor, centered) + half;
    return simd::clamp(offset_and_shift(scaled, centered_offset, kFixedOutputShift), low, high);
  };
  simd::transform<int32_t>(count, rescale, out, in);
}

void RequantizeWords::operator()(size_t count, uint16_t* out, const uint16_t* in) const {
  // Shifted up in advance, so that the final right shift leaves the output zero times its factor.
  const int32_t offset = shift_left(wrapping_mul(zero_factor, zeros.out), scale.right_shift);
  const auto requantize = [=, *this](auto codes) {
    return offset_and_shift(scale_up(codes - splat<int32_t>(zeros.in), scale), offset, scale.right_shift);
  };
  simd::transform<int32_t>(count, requantize, out, in);
}

void ChangeWidth::operator()(size_t count, uint16_t* out, const uint8_t* in) const {
  // The new low bits are zeros, so with 8 extra bits code 255 becomes 65280 and not 65535.
  const auto widen = [*this](auto codes) { return simd::shift_left(codes, extra_bits); };
  simd::transform<uint16_t>(count, widen, out, in);
}

void ChangeWidth::operator()(size_t count, uint8_t* out, const uint16_t* in) const {
  const auto narrow = [*this](auto codes) { return simd::rounding_shift_right(codes, extra_bits); };
  simd::transform<uint16_t>(count, narrow, out, in);
}

void MinMax8::operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const {
  // Codes of the two inputs may differ in scale, so they are compared only once both are output
  // codes.
  const auto choose = [*this, map_a = lane_function(a_map), map_b = lane_function(b_map)](auto x, auto y) {
    return keeps_minimum ? simd::Min(map_a(x), map_b(y)) : simd::Max(map_a(x), map_b(y));
  };
  transform_bytes(count, choose, out, a, b);
}

void MinMax16::operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const {
  const auto choose = [*this](auto a_codes, auto b_codes) {
    const auto word = splat<int32_t>;
    const auto x = a_codes - word(kMiddleCode), y = b_codes - word(kMiddleCode);
    // The weights and the lead bring both sides to one scale, and a tie goes to b. Negating all
    // three turns a maximum into a minimum: with no lead, 5 and 3 weighted by 1 choose 5, and
    // weighted by -1 choose 3. The lead is added with saturation, since a wrapped sum would flip
    // the choice.
    const auto a_wins = simd::saturating_add(word(a_lead), x * word(a_side.weight)) > y * word(b_side.weight);
    const auto multiplier = simd::IfThenElse(a_wins, word(a_side.multiplier), word(b_side.multiplier));
    const auto offset = simd::IfThenElse(a_wins, word(a_side.offset), word(b_side.offset));
    // Only the winner is rescaled, with the multiplier and offset of its own side.
    const auto scaled = simd::q15_multiply(multiplier, simd::IfThenElse(a_wins, x, y));
    return simd::rounding_shift_right(simd::saturating_add(scaled, offset), kFixedOutputShift);
  };
  simd::transform<int32_t>(count, choose, out, a, b);
}

}  // namespace kivra
