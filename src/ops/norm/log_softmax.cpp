// Log-softmax along the channels: y = beta (x - max) - ln Σ exp(beta (x - max)). The reference works in floats on any
// tensor; the fast form stays on code differences from the code whose beta x is the largest (the row's largest code,
// or its smallest where beta is negative), takes each exponential as a power of two in fixed point and the logarithm
// of the sum once a row, and requantizes with integer multipliers.
//
// The 8-bit form holds each weight's shift at 15, so an element whose exponent is 16 or more below the maximum's still
// adds 2^-16 to a sum of which the maximum adds 1: rows of many far codes come out high, a row of one code and 65,536
// far ones by about ln 2 (5 codes at an output step of 1/7). The 16-bit form holds its shift at 31 instead. Where the
// inputs are coarse against the outputs or beta is large, so that the output shift falls below the four bits of
// sixteenths that the 8-bit form keeps, the product is rounded off once to sixteenths and, past that, shifted up.
// Where beta * s_in reaches 2, the shift kB of its multiplier leaves ln S fewer fraction bits than it has at 1, and q
// carries that many more, so that rows of ties keep their ln S at any beta. From a product of 2^25 on that guard would
// pass the 24 bits that q holds it to, and ln S would lose a bit at each doubling (an 8-bit row of two ties at a step
// ratio of 2^37 lost its ln 2 whole); there every code is taken in double from the op's own steps instead.

#include <algorithm>
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/elementwise/float_order.h"
#include "kernels/fixed_point.h"
#include "kernels/float_math.h"
#include "kernels/softmax/exponent_quadratic.h"
#include "ops/norm/log_softmax_multiplier.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using log_softmax::Multiplier;
using log_softmax::multiplier_of;

constexpr const char* kSource = "logsoftmax";

GraphStatus log_softmax_reference(Tensor& out, const Tensor& in, const Tensor& beta_operand) {
  KIVRA_DEBUG(kSource, 20, "reference logsoftmax (%s)\n",
              "GraphStatus log_softmax_reference(Tensor&, const Tensor&, const Tensor&)");
  if (in.rank() > 4 || !out.set_dims(in)) return GraphStatus::ShapeMismatch;
  const float beta = scalar<float>(beta_operand);
  return map_lines(out, in, kDepth, [beta](RealLine to, RealLine from) {
    // The element whose beta x is the largest: the smallest x where beta is negative, so that no exponential
    // overflows.
    float pivot = beta < 0 ? INFINITY : -INFINITY;
    for (size_t i = 0; i < from.size(); ++i) {
      pivot = beta < 0 ? min_number(pivot, from.read(i)) : max_number(pivot, from.read(i));
    }
    float sum = 0;
    for (size_t i = 0; i < from.size(); ++i) sum += std::exp(beta * (from.read(i) - pivot));
    const float log_sum = std::log(sum);
    for (size_t i = 0; i < from.size(); ++i) to.write(i, std::fma(beta, from.read(i) - pivot, -log_sum));
  });
}

// 2^31 * 2^g for a fraction g of 31 bits, as a cubic.
constexpr int64_t power_of_two_cubic(int64_t g) {
  constexpr int64_t kC1 = 0x5862D2C9, kC2 = 0x1E74B4C8, kC3 = 0x0928786F;
  const int64_t cubic = (((kC3 * g >> 31) + kC2) * g >> 31) + kC1;
  return (int64_t{0x40000000} << 1) + (cubic * g >> 31);
}

constexpr int kMostGuard = 24;

struct FastConstants {
  Multiplier exponent;  // beta * s_in * log2(e)
  Multiplier step;      // beta * s_in
  Multiplier gain;      // 1 / s_out
  int guard;            // bits below 2^-kB that q keeps where beta * s_in is large
  bool in_double;       // the guard that ln S needs passes kMostGuard: codes are taken in double
  double step_size;     // |beta * s_in|
  double gain_size;     // 1 / s_out
  int out_shift;
  int32_t out_zero;
  // Beta is negative: the weights fall with the distance above the row's smallest code, by the multipliers of |beta|.
  bool reversed;
};

template <typename Code>
FastConstants fast_constants(const Tensor& out, const Tensor& in, const Tensor& beta_operand) {
  constexpr bool kWide = sizeof(Code) == 2;
  const float beta_step = scalar<float>(beta_operand) * in.interface_scale();
  FastConstants c;
  c.exponent = multiplier_of(beta_step * 1.44269502f, kWide ? 16 : 8, kWide ? 31 : 15);
  c.step = multiplier_of(beta_step, kWide ? 16 : 8, kWide ? 31 : 15);
  c.gain = multiplier_of(out.interface_scale_recip(), 16, 62);
  // At the usual steps kB alone places ln S finely enough; where beta * s_in grows, kB falls towards and below 0, and
  // q takes more bits so that ln S keeps those it has at a product of about 1.
  const int guard = (kWide ? 15 : 7) - c.step.shift;
  c.guard = std::clamp(guard, 0, kMostGuard);
  c.in_double = guard > kMostGuard;
  c.step_size = std::abs(double{beta_step});
  c.gain_size = out.interface_scale_recip();
  c.out_shift = c.step.shift + c.guard + c.gain.shift - 16;
  c.out_zero = out.interface_offset();
  c.reversed = beta_step < 0;
  return c;
}

// The whole part of p 2^-shift, held at `most`. A shift below 0 takes any p but 0, a distance times a mantissa whose
// leading one is at least 2^7, past `most`, however far beyond 64 bits it would shift it.
int whole_part_within(int64_t p, int shift, int most) {
  if (shift < 0) return p == 0 ? 0 : most;
  return static_cast<int>(std::min<int64_t>(shift_right(p, shift), most));
}

// The sum of the weights 2^(-d A) as a float, from the weights in units of 2^-unit_bits.
template <typename Code>
int64_t weight_of(uint32_t distance, const FastConstants& c) {
  const int64_t p = int64_t{distance} * c.exponent.mantissa;
  if constexpr (sizeof(Code) == 1) {
    const int n = whole_part_within(p, c.exponent.shift, 15);
    const auto fraction = static_cast<uint32_t>(shift_left(p, 16 - c.exponent.shift) & 0xFFFF);
    return power_of_two_quadratic(65535 - fraction) >> n;  // 2^16 2^-(n + f)
  } else {
    const int n = whole_part_within(p, c.exponent.shift, 31);
    const int64_t fraction = shift_left(p, 31 - c.exponent.shift) & 0x7FFFFFFF;
    return power_of_two_cubic((int64_t{1} << 31) - fraction) >> (n + 2);  // 2^30 2^-(n + f)
  }
}

// The 8-bit form's t: scaled 2^-16 rounded by `shift`, in sixteenths of an output step, held to a little past the 16
// bits it is saturated to. Where the shift is negative, scaled is rounded off once and shifted up instead.
int64_t sixteenths_of(__int128 scaled, int shift) {
  if (shift >= 0) return rounding_shift_right(static_cast<int64_t>(scaled >> 16), shift);
  const int down = shift + 16;
  if (down > 0) {
    constexpr __int128 kBound = __int128{1} << 62;
    const __int128 held = std::clamp<__int128>(scaled, -kBound, kBound);
    return static_cast<int64_t>((held + (__int128{1} << (down - 1))) >> down);
  }
  constexpr __int128 kBound = 1 << 16;
  return static_cast<int64_t>(std::clamp<__int128>(scaled, -kBound, kBound) * (int64_t{1} << std::min(-down, 16)));
}

// The code of -(|beta s_in| d + ln S) in double, rounded half up and saturated, where q cannot hold ln S.
template <typename Code>
Code code_in_double(uint32_t distance, float log_sum, const FastConstants& c) {
  constexpr double kLargest = sizeof(Code) == 1 ? 255 : 65535;
  const double zero = sizeof(Code) == 1 ? c.out_zero : static_cast<uint16_t>(c.out_zero);
  // A distance of 0 or a sum of 0 stays 0 beside an infinite step or gain.
  const double below = (distance == 0 ? 0.0 : c.step_size * distance) + log_sum;
  const double steps = below == 0 ? 0.0 : below * c.gain_size;
  // A beta or step that is not a number leaves the output's zero.
  if (std::isnan(steps)) return static_cast<Code>(std::clamp(zero, 0.0, kLargest));
  return static_cast<Code>(std::clamp(std::floor(zero - steps + 0.5), 0.0, kLargest));
}

template <typename Code>
GraphStatus log_softmax_fast(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& beta_operand) {
  if (!have_four_axes({&in, &out})) return GraphStatus::ShapeMismatch;
  // Rows are written as long as they are read.
  for (size_t axis = 0; axis < 4; ++axis) {
    if (out.dim(axis) != in.dim(axis)) return GraphStatus::ShapeMismatch;
  }
  constexpr int kUnitBits = sizeof(Code) == 1 ? 16 : 30;
  constexpr int64_t kLargest = sizeof(Code) == 1 ? 255 : 65535;
  const FastConstants c = fast_constants<Code>(out, in, beta_operand);
  return map_lines(out, in, kDepth, [&c](Line<Code> to, Line<const Code> from) {
    if (from.empty()) return;
    // The code whose beta x is the largest, and each code's distance from it.
    Code pivot = from[0];
    for (size_t i = 0; i < from.size(); ++i) pivot = c.reversed ? std::min(pivot, from[i]) : std::max(pivot, from[i]);
    const auto distance = [&](size_t i) -> uint32_t { return c.reversed ? from[i] - pivot : pivot - from[i]; };
    uint64_t sum = 0;
    for (size_t i = 0; i < from.size(); ++i) sum += static_cast<uint64_t>(weight_of<Code>(distance(i), c));
    const float log_sum = log_polynomial(std::ldexp(u64_to_float(sum), -kUnitBits));
    const auto log_fixed = truncate_to<int64_t>(std::ldexp(log_sum, c.step.shift + c.guard));
    if (c.in_double) {
      for (size_t i = 0; i < from.size(); ++i) to[i] = code_in_double<Code>(distance(i), log_sum, c);
      return;
    }
    for (size_t i = 0; i < from.size(); ++i) {
      // q is (beta s_in (max - x) + ln S) 2^(kB + guard), and q * gain is that over s_out, 2^out_shift times.
      const int64_t q = (int64_t{distance(i)} * c.step.mantissa << c.guard) + log_fixed;
      const __int128 scaled = static_cast<__int128>(q) * c.gain.mantissa;
      if constexpr (sizeof(Code) == 1) {
        const int64_t sixteenths = saturate_cast<int16_t>(sixteenths_of(scaled, c.out_shift - 4));
        to[i] = static_cast<Code>(clamp_to<int64_t>((16 * int64_t{c.out_zero} - sixteenths + 8) >> 4, 0, kLargest));
      } else {
        const auto zero = static_cast<uint16_t>(c.out_zero);
        const int shift = c.out_shift + 16;
        __int128 rounded;
        if (shift > 0) {
          const __int128 difference = (static_cast<__int128>(zero) << shift) - scaled;
          rounded = (difference + (static_cast<__int128>(1) << (shift - 1))) >> shift;
        } else {
          // zero - scaled 2^-shift. Held to one past the codes on either side, the product keeps its side of them
          // and cannot overflow.
          constexpr __int128 kBound = kLargest + 1;
          const __int128 factor = static_cast<__int128>(1) << std::min(-shift, 17);
          rounded = zero - std::clamp<__int128>(scaled, -kBound, kBound) * factor;
        }
        to[i] = static_cast<Code>(std::clamp<__int128>(rounded, 0, kLargest));
      }
    }
  });
}

template <typename Code>
GraphStatus log_softmax_flat(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& beta) {
  KIVRA_DEBUG(kSource, 977, "fast logsoftmax (%s)\n",
              "GraphStatus log_softmax_fast(TensorOf<Code>&, const TensorOf<Code>&, const Tensor&)");
  return log_softmax_fast(out, in, beta);
}

constexpr OpVariant kVariants[] = {
    {op<log_softmax_reference>, {"LogSoftmax@t*3"}},
    {op<log_softmax_flat<uint8_t>>, {"LogSoftmax@{f,F}B*2.t"}, op_flags::kVector},
    {op<log_softmax_fast<uint8_t>>, {"LogSoftmax@{c,C}B*2.t"}, op_flags::kVector},
    {op<log_softmax_flat<uint16_t>>, {"LogSoftmax@{f,F}H*2.t"}, op_flags::kVector},
    {op<log_softmax_fast<uint16_t>>, {"LogSoftmax@{c,C}H*2.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
