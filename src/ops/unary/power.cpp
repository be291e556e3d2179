// (scale x + shift) ^ exponent, element by element, with the exponent, scale and shift broadcast over the input.
//
// The reference reads every operand through its interface and calls powf. Along a dimension where a parameter's size
// differs from the output's it is read at coordinate 0, whatever its size, since graphs rely on that. Tensors of rank
// below four count as having 1 for their missing last dimensions.
//
// For 16-bit codes with a single 16-bit exponent there is a fixed-point form: ln |x| from a count of leading zeros
// and a quartic, times the exponent in 256ths, and 2 to the product from a cubic and a shift, with the sign of x for
// an odd exponent. It holds where scale and shift are 1 and 0, the exponent lies in [0, 128) and |x| below 2^15;
// everything else takes the reference. |x| is held with at least 10 bits for one step of the input, and the
// logarithm times the exponent to 2^-10, so a power may be off by 2^-9 of its size, besides what the exponent's
// rounding to 256ths makes of it. An element whose logarithm times the exponent leaves +-32, where the fixed point
// would saturate, is taken in floats, and so is every element for an exponent of 16 or more: the quartic's logarithm
// is good to some 5 * 10^-5, which the exponent multiplies, and past 16 that alone would pass the 2^-9.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kernels/arithmetic.h"
#include "ops/unary/exp_log16.h"
#include "ops/unary/loose_broadcast.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using unary::Mantissa15;

using unary::BroadcastReader;
using unary::for_each_coordinate;
using unary::four_sizes;
using unary::is_empty;
using unary::Sizes4;

// Parameters are read at coordinate 0 at least, so none may be empty, nor of a rank beyond four.
bool parameters_readable(std::initializer_list<const Tensor*> parameters) {
  return std::ranges::none_of(parameters, [](const Tensor* each) { return each->rank() > 4 || is_empty(*each); });
}

// Codes of a quantized output: the nearest to zero + r / step, ties to even, a NaN giving 0. `Code` void writes
// through the output's interface instead.
template <typename Code>
GraphStatus power_reference(Tensor& out, const Tensor& in, const Tensor& exponent, const Tensor& scale,
                            const Tensor& shift) {
  if (out.rank() > 4 || in.rank() > 4 || four_sizes(in) != four_sizes(out)) return GraphStatus::ShapeMismatch;
  const Sizes4 sizes = four_sizes(out);
  KIVRA_WARNING("power", 120, "Power using reference code in(b x h x w x d)=%dx%dx%dx%d\n", sizes[0], sizes[1],
                sizes[2], sizes[3]);
  if (is_empty(out)) return GraphStatus::Ok;
  if (!parameters_readable({&exponent, &scale, &shift}) || !hold_values({&out, &in, &exponent, &scale, &shift})) {
    return GraphStatus::ShapeMismatch;
  }
  const BroadcastReader base(in, sizes), power(exponent, sizes), factor(scale, sizes), offset(shift, sizes);
  for_each_coordinate(sizes, [&](const Sizes4& at) {
    unary::store_real<Code>(out, at, std::pow(std::fma(factor(at), base(at), offset(at)), power(at)));
  });
  return GraphStatus::Ok;
}

// A factor as a 15-bit mantissa and shifts either way, whose difference is the exponent less 126.
struct ShiftedMantissa {
  Mantissa15 factor;
  int left;
  int right;

  static ShiftedMantissa of(float value) {
    const Mantissa15 factor = Mantissa15::of(value);
    const int e = factor.exponent;
    if (e >= 126) return {factor, e - 126, 0};
    const int left = e >= 112 ? 1 : 0;
    return {factor, left, left + 126 - e};
  }
};

struct PowerRule {
  ShiftedMantissa in;  // the input's step times 2^(15 + extra_bits)
  int extra_bits;
  Mantissa15 out;
  int32_t exponent_256;  // the exponent in 256ths, rounded
  int32_t zero_in;
  int32_t zero_out;
  float step;
  float out_scale_recip;

  // The exponents in 256ths from which the logarithm's error, times the exponent, leaves 2^-9.
  static constexpr int32_t kFloatExponent256 = 16 * 256;

  // A power beyond the floats is taken in double, where an output step near the largest float still holds it in
  // codes.
  int64_t magnitude_in_floats(int64_t d) const {
    const float x = static_cast<float>(d) * step, y = static_cast<float>(exponent_256) / 256;
    const float power = std::pow(x, y);
    if (std::isinf(power)) {
      return saturate_cast<uint16_t>(truncate_to<int32_t>(std::pow(double{x}, double{y}) * out_scale_recip));
    }
    return saturate_cast<uint16_t>(truncate_to<int32_t>(power * out_scale_recip));
  }

  int64_t magnitude(uint16_t code) const {
    constexpr int32_t kLog2eQ14 = 23637;
    const int64_t d = std::abs(int64_t{code} - zero_in);
    if (exponent_256 >= kFloatExponent256) return magnitude_in_floats(d);
    const int64_t scaled = saturate_cast<int32_t>(((d << in.left) * in.factor.m) >> 15) >> in.right;
    const auto t = static_cast<uint32_t>(scaled);
    const int zeros = std::countl_zero(t);
    const auto f = static_cast<uint16_t>(t == 0 ? 0 : ((uint64_t{t} << zeros) >> 15) & 0xFFFF);
    const int32_t ln_x = (17 - extra_bits - zeros) * unary::kLn2Q15 + evaluate(unary::kLogQuartic, f);
    const int64_t product = int64_t{ln_x} * exponent_256 >> 13;
    if (product != saturate_cast<int16_t>(product)) return magnitude_in_floats(d);
    const auto z = static_cast<int32_t>(product);
    const uint32_t w = static_cast<uint32_t>(std::abs(z)) * kLog2eQ14;
    const int32_t whole = static_cast<int32_t>(w >> 24);
    uint32_t g = (w >> 8) & 0xFFFF;
    if (z < 0) g = std::min<uint32_t>(65536 - g, 65535);
    const int32_t p = saturate_cast<uint16_t>(saturate_cast<int16_t>(evaluate(unary::kPowerOfTwoCubic, g) + 1) + 16384);
    const int32_t base = out.exponent - 140;
    const int32_t shift = saturate_cast<int16_t>(z >= 0 ? base + whole : base - 1 - whole);
    if (shift > 16) return 65535;
    if (shift < -16) return 0;
    const int64_t v = saturate_cast<int32_t>((int64_t{p} * out.m) >> 15);
    return saturate_cast<uint16_t>(shift_left(v, shift));
  }

  uint16_t operator()(uint16_t code) const {
    const int64_t v = magnitude(code);
    if (exponent_256 != 0 && code == zero_in) return saturate_cast<uint16_t>(zero_out);
    const bool odd = (exponent_256 & 511) == 256;
    if (odd && code < zero_in) return saturate_cast<uint16_t>(std::max<int64_t>(zero_out - v, 0));
    return saturate_cast<uint16_t>(zero_out + v);
  }
};

bool all_equal(const Tensor& tensor, float value) {
  const Sizes4 sizes = four_sizes(tensor);
  const BroadcastReader read(tensor, sizes);
  bool equal = true;
  for_each_coordinate(sizes, [&](const Sizes4& at) { equal = equal && read(at) == value; });
  return equal;
}

GraphStatus power_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<uint16_t>& exponent,
                        const Tensor& scale, const Tensor& shift, OsS slice) {
  if (!same_dims(out, in) || !parameters_readable({&exponent, &scale, &shift})) return GraphStatus::ShapeMismatch;
  const bool single = std::ranges::all_of(four_sizes(exponent), [](uint32_t size) { return size == 1; });
  const float y = exponent.get_float(0, 0, 0, 0);
  const float step = in.interface().scale();
  const int32_t zero_in = in.interface().offset();
  const double largest =
      static_cast<double>(step) * static_cast<double>(std::max<int64_t>(zero_in, 65535 - int64_t{zero_in}));
  // The reference does all of the work, on the first slice.
  if (!single || !(y >= 0 && y < 128) || largest >= 32768 || !all_equal(scale, 1) || !all_equal(shift, 0)) {
    return is_first_slice(slice) ? power_reference<uint16_t>(out, in, exponent, scale, shift) : GraphStatus::Ok;
  }
  KIVRA_WARNING("power", 335, "=======Power Sorvik uint16 kernel fired=======\n");
  constexpr float kLeastStepUnits = 1024;
  constexpr int kMostExtraBits = 48;
  int extra_bits = 0;
  while (extra_bits < kMostExtraBits && std::ldexp(step, 15 + extra_bits) < kLeastStepUnits) ++extra_bits;
  const PowerRule rule{ShiftedMantissa::of(std::ldexp(step, 15 + extra_bits)),
                       extra_bits,
                       Mantissa15::of(out.interface().scale_recip()),
                       truncate_to<int32_t>(256 * y + 0.5f),
                       zero_in,
                       out.interface().offset(),
                       step,
                       out.interface().scale_recip()};
  return map_elements(out, in, rule, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<power_reference<uint8_t>>, {"Power@{f,F,c,C}B*2.ff*3", "Power@{f,F,c,C}B*3.ff*2"}, kVector},
    {op<power_reference<uint16_t>>,
     {"Power@{f,F,c,C}H*2.ff*3", "Power@CH*2.t*3", "Power@FH*2.t.ff*2", "Power@FH*2.t*3"},
     kVector},
    {op<power_reference<void>>, {"Power@t*5"}, kVector},
    {op<power_codes>, {"Power@{f,F,c,C}H*2.{C,F,f}H.ff*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
