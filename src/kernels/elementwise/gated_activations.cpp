/*
 * Applies swish, hard swish and GELU to 16-bit codes in fixed-point arithmetic. The activations
 * take the distance of a code from the input zero, derive a gate from it, multiply the two and
 * bring the product to the output scale and zero. Hard swish runs in vector lanes, the swish forms
 * code by code, and GELU in whichever of two forms its scales allow. Since a result depends on
 * nothing but its code and the parameters, swish_u16_codes can tabulate a swish, which
 * lookup_u16_crouton then applies to blocks.
 */
#include "kernels/elementwise/gated_activations.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kernels/elementwise/block_walk.h"
#include "kernels/elementwise/lane_steps.h"
#include "kernels/segment_polynomial.h"

namespace kivra {
namespace {

template <typename Function>
void map_codes(Function function, size_t blocks, size_t height, BlockTable out, BlockTable in) {
  const auto rule = [=](size_t count, uint16_t* results, const uint16_t* codes) {
    std::transform(codes, codes + count, results, function);
  };
  // A height of 3 computes the first 6 vectors of each block and leaves the other 10 as they were.
  map_blocks<uint16_t>(rule, {blocks, vectors_for_height(height)}, out, blocks_of<uint16_t>(in));
}

constexpr int kFineBits = 24;
constexpr int64_t kFineOne = 1 << kFineBits;

template <size_t kRanks>
int64_t fine_polynomial(const std::array<int32_t, kRanks>& coefficients, int64_t x) {
  // Horner's scheme from the highest rank down. Starting at 0 makes the first round yield the
  // leading coefficient alone, and each product is rounded down.
  int64_t sum = 0;
  for (const int32_t coefficient : coefficients) sum = (sum * x >> kFineBits) + coefficient;
  return sum;
}

// 65536 / (1 + 2^-(exponent / 65536)).
int64_t sigmoid_of_exponent(int64_t exponent) {
  constexpr std::array<int32_t, 5> kNegativePowerOfTwo = {114676, -892768, 4016979, -11627433, 16777182};
  constexpr std::array<int32_t, 4> kReciprocalOfOnePlus = {-3721690, 11164902, -15817727, 16748191};

  const int64_t fraction = (exponent & 0xFFFF) << (kFineBits - 16);
  // The fraction of the exponent goes through the polynomial, and its whole part becomes a shift.
  // The limit of 16 keeps the count below the width of the type: an exponent of INT32_MAX would
  // ask for 32767.
  const int64_t power = fine_polynomial(kNegativePowerOfTwo, fraction) >> std::min<int64_t>(exponent >> 16, 16);
  const int64_t estimate = fine_polynomial(kReciprocalOfOnePlus, power);
  // A Newton step for the reciprocal of 1 + power, which squares the relative error of the
  // estimate. An exponent of 0 gives a power of 16777182, an estimate of 8373683 and a result of
  // 32768, one half.
  const int64_t correction = 2 * kFineOne - (estimate * (kFineOne + power) >> kFineBits);
  return rounding_shift_right(estimate * correction, 2 * kFineBits - 16);
}

auto hard_swish(uint16_t in_zero, uint16_t out_zero, PackedScale out_scale, PackedScale gate_scale) {
  const auto of_lanes = [=](auto codes) {
    // In the units of sixths this stands for 3, which makes the gate (x + 3) / 6 with 15 fraction
    // bits: at x = 0 it is 32768 / 2 = 16384. The gate stops at 32767, just short of 1, to remain
    // a 16-bit factor.
    constexpr int32_t kThree = 32768;
    const auto x = codes - simd::splat<int32_t>(in_zero);
    const auto sixths = simd::shift_right(scale_up(x, gate_scale), gate_scale.right_shift);
    const auto gate = simd::clamp(offset_and_shift(sixths, kThree, 1), 0, INT16_MAX);
    const auto gated = simd::rounding_q15_multiply(scale_up(x, out_scale), gate);
    // The output zero is first raised by right_shift, so that it can join the sum before the final
    // shift and comes out of it at its own value.
    return offset_and_shift(gated, shift_left<int32_t>(out_zero, out_scale.right_shift), out_scale.right_shift);
  };
  return [=](size_t count, uint16_t* out, const uint16_t* in) { simd::transform<int32_t>(count, of_lanes, out, in); };
}

// 2048 * erf(4 * fraction) + kErfBias.
constexpr std::array<SegmentCoefficients, 4> kErf = {{
    {-0x4E03, 0x4AFF, 0x0328, 0x0008},
    {-0x2A4A, -0xD9B9, -0x0D84, -0x002C},
    {0x4A2E, 0x6B91, 0x09AB, 0x002A},
    {0x022B, 0x0001, 0x0FDD, 0x121E},
}};
constexpr int kErfBias = 277;

uint16_t scale_magnitude(int64_t magnitude, PackedScale scale, int further_shift = 0) {
  // With a mantissa of 16384, a left shift of 1 and a right shift of 2, a magnitude of 1000
  // becomes 1000 * 16384 >> 14 = 1000, then 250. The first shift rounds down and only the second
  // to nearest.
  const int64_t product = shift_right(magnitude * scale.mantissa, 15 - scale.left_shift);
  return saturate_cast<uint16_t>(rounding_shift_right(product, scale.right_shift + further_shift));
}

// A gate of 4096 passes the input whole, and at x = 0 the gate is half of that.
constexpr int kGateBits = 12;
constexpr int kHalfGate = 1 << (kGateBits - 1);

// Where an input step is 4 or more output steps, the gated magnitude keeps as many more fraction bits as the output
// scale shifts left past 1, so that results keep their place between multiples of the step; the lanes have no room
// for them and leave such scales to this form.
uint16_t gelu(uint16_t code, PackedScale out_scale, PackedScale argument_scale, uint16_t in_zero, uint16_t out_zero) {
  const int32_t x = code - in_zero;
  const int erf = evaluate(kErf, scale_magnitude(std::abs(x), argument_scale, 1)) - kErfBias;
  // The gate is (1 + erf) / 2. As erf is odd, a negative x subtracts the erf of its magnitude, and
  // the maximum keeps the gate from going below 0 should the fit exceed 2048.
  const int gate = x >= 0 ? kHalfGate + erf : std::max(kHalfGate - erf, 0);
  // A left shift of 3 makes this 2: the gated value is shifted right by 10 instead of 12, and the
  // 2 bits kept are taken off the left shift that follows, which leaves 1.
  const int early = std::clamp(out_scale.left_shift - 1, 0, kGateBits);
  const int64_t gated = rounding_shift_right(int64_t{std::abs(x)} * gate, kGateBits - early);
  PackedScale scale = out_scale;
  scale.left_shift = static_cast<uint8_t>(scale.left_shift - early);
  // The limit is raised by the same bits, so it still stands for 65535 whole input steps.
  const int steps = scale_magnitude(std::min(gated, int64_t{65535} << early), scale);
  return saturate_cast<uint16_t>(x >= 0 ? out_zero + steps : out_zero - steps);
}

// Scales whose shifts keep every product of a 16-bit magnitude and the mantissa within 32-bit lanes.
bool lanes_hold(PackedScale scale) { return scale.mantissa >= 0 && scale.left_shift <= 15 && scale.right_shift <= 30; }

// A coefficient of each of the four segments, in the first lanes of a vector, and looked up by segment.
class SegmentLanes {
 public:
  // Lets gelu_lanes declare its array of steps before filling it.
  SegmentLanes() = default;
  explicit SegmentLanes(const std::array<int32_t, 4>& values) {
    alignas(HWY_MAX_BYTES) int32_t lanes[simd::kLanes<int32_t>] = {};
    std::copy(values.begin(), values.end(), lanes);
    values_ = simd::Load(simd::Tag<int32_t>(), lanes);
  }
  simd::Vector<int32_t> operator[](simd::Vector<int32_t> segment) const {
    // An index must be below the number of lanes. Segments run from 0 to 3, being the top two bits
    // of a 16-bit argument, and gelu_lanes asserts at least 4 lanes.
    return simd::TableLookupLanes(values_, simd::IndicesFromVec(simd::Tag<int32_t>(), segment));
  }

 private:
  simd::Vector<int32_t> values_;
};

auto gelu_lanes(PackedScale out_scale, PackedScale argument_scale, uint16_t in_zero, uint16_t out_zero) {
  static_assert(simd::kLanes<int32_t> >= 4);
  // Each Horner step, floor((sum * u + c * 2^15) / 2^16), takes c * 2^15 as its multiple of 2^16 and the half left
  // over, so that no sum leaves the lane.
  struct Step {
    SegmentLanes halves, odd;
  };
  std::array<Step, 3> steps;
  for (size_t rank = 0; rank < 3; ++rank) {
    std::array<int32_t, 4> halves{}, odd{};
    for (size_t segment = 0; segment < 4; ++segment) {
      // A coefficient of 19199 splits into 9599 and an odd part of 32768, as 19199 * 2^15 = 9599 *
      // 2^16 + 2^15. The arithmetic shift makes this hold for negative ones too: -5 gives -3 and
      // an odd bit of 1.
      halves[segment] = kErf[rank + 1][segment] >> 1;
      odd[segment] = (kErf[rank + 1][segment] & 1) << 15;
    }
    steps[rank] = {SegmentLanes(halves), SegmentLanes(odd)};
  }
  const SegmentLanes leading(kErf[0]);
  const auto magnitude_scale = [](simd::Vector<int32_t> v, PackedScale scale, int further) {
    const auto product = simd::shift_right(v * simd::splat<int32_t>(scale.mantissa), 15 - scale.left_shift);
    return simd::Min(simd::rounding_shift_right(product, scale.right_shift + further), simd::splat<int32_t>(65535));
  };
  return [=](auto codes) {
    using namespace simd;
    const auto x = codes - splat<int32_t>(in_zero);
    const auto negative = Lt(x, Zero(Tag<int32_t>()));
    const auto d = Abs(x);
    const auto t = magnitude_scale(d, argument_scale, 1);
    const auto segment = ShiftRight<14>(t);
    auto sum = leading[segment];
    for (const Step& step : steps) {
      const auto product = sum * t + step.odd[segment];
      // The clamp is what lets the next product fit: the largest, 32767 * 65535 + 32768 =
      // 2147418113, is still below 2^31, and the lowest, -32768 * 65535, is above -2^31.
      sum = clamp(ShiftRight<16>(product) + step.halves[segment], INT16_MIN, INT16_MAX);
    }
    // At a t of 0 the last step leaves 0x022B >> 1 = 277, which the bias takes back to 0, so an
    // input at its zero gets exactly half a gate.
    const auto erf = clamp(sum - splat<int32_t>(kErfBias), INT16_MIN, INT16_MAX);
    const auto half = splat<int32_t>(kHalfGate);
    const auto gate = IfThenElse(negative, Max(half - erf, Zero(Tag<int32_t>())), half + erf);
    const auto g = Min(rounding_shift_right(d * gate, kGateBits), splat<int32_t>(65535));
    const auto steps_out = magnitude_scale(g, out_scale, 0);
    const auto zero = splat<int32_t>(out_zero);
    return IfThenElse(negative, zero - steps_out, zero + steps_out);
  };
}

}  // namespace

int16_t segment_cubic(const SwishTable& table, uint16_t position) {
  // The top 4 bits choose one of 16 segments, with two coefficients in each half of the table.
  // Position 0x5800 is segment 5 with a fraction of 0x800, so it reads entries 10 and 11, and 42
  // and 43.
  const int16_t* odd_ranks = &table[position >> 12 << 1];
  const int16_t* even_ranks = odd_ranks + table.size() / 2;
  const int16_t fraction = position & 0xFFF;

  // The ranks go 3, 2, 1, 0, alternating between the two halves. The fraction is at most 4095, so
  // even the doubled one of the last step fits in 16 bits.
  int16_t sum = saturating_add(rounding_q15_multiply(odd_ranks[0], fraction), even_ranks[0]);
  sum = saturating_add(rounding_q15_multiply(sum, fraction), odd_ranks[1]);
  return saturating_add(rounding_q15_multiply(sum, 2 * fraction), even_ranks[1]);
}

// The segments are laid over the square of what the argument lacks, which makes them finest near 0.
int16_t half_tanh(const SwishTable& table, uint16_t argument) {
  // The square needs the unsigned type: 65535 * 65535 fits in 32 bits only without a sign. With
  // kSwishTable, an argument of 0 gives position 65534 and a result of 0, and an argument of 65535
  // gives position 0 and 32766.
  const uint32_t lack = UINT16_MAX - argument;
  return segment_cubic(table, lack * lack >> 16);
}

const SwishTable kSwishTable = {-1125, -58,    -742,  -117,   -1192, -250,   -1725, -475,   -2424,  -837,   -3266,
                                -1392, -4178,  -2214, -5006,  -3385, -5405,  -4987, -4952,  -7078,  -3158,  -9658,
                                262,   -12622, 4941,  -15726, 9594,  -18595, 12789, -20788, 13087,  -21927, -36,
                                32766, -390,   32746, -672,   32702, -1115,  32613, -1760,  32453,  -2667,  32179,
                                -3894, 31735,  -5465, 31044,  -7354, 30007,  -9406, 28509,  -11296, 26426,  -12509,
                                23647, -12443, 20101, -10586, 15800, -6953,  10858, -2101,  5494};

namespace {

// (x * sigmoid + bias) * multiplier / 2^31, rounded and saturated. A distance times the sigmoid takes 33 bits and the
// bias adds one more, so the sum and its product are formed in 128 bits.
int32_t scaled_swish(int32_t x, uint16_t sigmoid, int32_t bias, int32_t multiplier) {
  __extension__ typedef __int128 Wide;
  const Wide product = (Wide{x} * sigmoid + bias) * multiplier;
  // Adding half of 2^31 before the shift rounds to nearest. For x = 100, a sigmoid of 32768, no
  // bias and a multiplier of 2^30, the result is 3276800 / 2 = 1638400.
  const Wide rounded = (product + (Wide{1} << 30)) >> 31;
  return static_cast<int32_t>(std::clamp<Wide>(rounded, INT32_MIN, INT32_MAX));
}

auto swish_of_codes(const SwishTable& table, uint16_t in_zero, uint16_t argument_multiplier, int argument_shift,
                    int32_t bias, int32_t out_multiplier, int32_t out_offset) {
  // The table is held by reference, so it must outlive the function returned here.
  return [=, &table](uint16_t code) {
    const int32_t x = code - in_zero;
    const auto argument =
        saturate_cast<uint16_t>(shift_right(int64_t{std::abs(x)} * argument_multiplier, argument_shift));
    const int16_t tanh = half_tanh(table, argument);
    // This is (1 + tanh) / 2 in 65536ths, with ~tanh standing in for -tanh below the zero. A tanh
    // of 0 at x >= 0 gives 2 * 16384 = 32768, and one of 32766 gives 65534 above the zero and 0
    // below it. Halving before doubling keeps the value even and within 16 bits.
    const uint16_t sigmoid = 2 * rounding_shift_right((x < 0 ? ~tanh : tanh) + INT16_MAX, 1);
    // out_offset is added before the final shift, so it has to carry the output zero with
    // kFixedOutputShift fraction bits.
    return saturate_cast<uint16_t>(rounding_shift_right(
        saturating_add(scaled_swish(x, sigmoid, bias, out_multiplier), out_offset), kFixedOutputShift));
  };
}

}  // namespace

void swish_u16_crouton(BlockTable out, BlockTable in, const SwishTable& table, size_t blocks, size_t height,
                       uint16_t in_zero, uint16_t argument_multiplier, int argument_shift, int32_t bias,
                       int32_t out_multiplier, int32_t out_offset) {
  map_codes(swish_of_codes(table, in_zero, argument_multiplier, argument_shift, bias, out_multiplier, out_offset),
            blocks, height, out, in);
}

void swish_u16_codes(uint16_t* results, const SwishTable& table, uint16_t in_zero, uint16_t argument_multiplier,
                     int argument_shift, int32_t bias, int32_t out_multiplier, int32_t out_offset) {
  const auto swish =
      swish_of_codes(table, in_zero, argument_multiplier, argument_shift, bias, out_multiplier, out_offset);
  // The counter is wider than a code because a 16-bit one would wrap to 0 and never end the loop.
  // The array must hold 65536 results.
  for (uint32_t code = 0; code <= UINT16_MAX; ++code) results[code] = swish(static_cast<uint16_t>(code));
}

void lookup_u16_crouton(BlockTable out, BlockTable in, const uint16_t* results, size_t blocks, size_t height) {
  map_codes([results](uint16_t code) { return results[code]; }, blocks, height, out, in);
}

void swish16b_h(uint16_t* out, const uint16_t* in, size_t count, uint32_t exponent_multiplier, uint16_t in_zero,
                uint32_t out_multiplier, uint16_t out_zero, int shift) {
  std::transform(in, in + count, out, [=](uint16_t code) {
    const auto scaled = [&](int64_t multiplier) -> int64_t {
      // The product stays below 2^48, and saturating it to 32 bits leaves room for the later
      // product with a sigmoid of up to 2^16.
      return saturate_cast<int32_t>(shift_right(multiplier * std::abs(code - in_zero) >> 16, shift));
    };
    const int64_t sigmoid = sigmoid_of_exponent(scaled(exponent_multiplier));
    // Below the zero, the sigmoid of the negative argument is 1 minus that of its magnitude. The
    // two sides round differently: 3.75 steps become 4 above the zero and -3 below it.
    const int64_t steps = code >= in_zero ? rounding_shift_right(scaled(out_multiplier) * sigmoid, 16)
                                          : -(scaled(out_multiplier) * (65536 - sigmoid) >> 16);
    return saturate_cast<uint16_t>(out_zero + steps);
  });
}

// The input comes before the output here, unlike in the other entries.
void sorvik_hardswish_flat_u16(const uint16_t* in, uint16_t* out, size_t count, uint16_t in_zero, uint16_t out_zero,
                               PackedScale out_scale, PackedScale gate_scale) {
  hard_swish(in_zero, out_zero, out_scale, gate_scale)(count, out, in);
}

void sorvik_hardswish_crouton_u16(BlockTable out, BlockTable in, size_t blocks, uint16_t in_zero, uint16_t out_zero,
                                  PackedScale out_scale, PackedScale gate_scale, size_t vectors) {
  map_blocks<uint16_t>(hard_swish(in_zero, out_zero, out_scale, gate_scale), {blocks, vectors}, out,
                       blocks_of<uint16_t>(in));
}

void gelu_u16_flat(uint16_t* out, const uint16_t* in, size_t count, PackedScale out_scale, PackedScale argument_scale,
                   uint16_t in_zero, uint16_t out_zero) {
  // In lanes the largest product is 65535 * 32767 = 2147385345, still below 2^31. A right shift of
  // up to 30 leaves room for the one further bit that the argument is shifted by.
  if (lanes_hold(out_scale) && out_scale.left_shift <= 1 && lanes_hold(argument_scale)) {
    simd::transform<int32_t>(count, gelu_lanes(out_scale, argument_scale, in_zero, out_zero), out, in);
  } else {
    std::transform(in, in + count, out,
                   [=](uint16_t code) { return gelu(code, out_scale, argument_scale, in_zero, out_zero); });
  }
}

void gelu_u16_crouton(BlockTable out, BlockTable in, size_t blocks, size_t height, PackedScale out_scale,
                      PackedScale argument_scale, uint16_t in_zero, uint16_t out_zero) {
  // The flat entry runs once for each block, so the choice of form and the coefficient lanes are
  // made anew each time.
  const auto rule = [=](size_t count, uint16_t* results, const uint16_t* codes) {
    gelu_u16_flat(results, codes, count, out_scale, argument_scale, in_zero, out_zero);
  };
  map_blocks<uint16_t>(rule, {blocks, vectors_for_height(height)}, out, blocks_of<uint16_t>(in));
}

}  // namespace kivra
