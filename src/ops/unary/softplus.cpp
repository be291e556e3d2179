// Softplus with a slope and a linear threshold: ln(1 + e^(beta x)) / beta, and x itself above the threshold.
//
// The reference works in float on any tensor. The 16-bit form evaluates a quartic in beta x between -2 and the
// threshold, the exponential built from the bits of a float below -2, and beta x itself above the threshold, and
// scales the result to the output's code.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/float_math.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

GraphStatus softplus_reals(Tensor& out, const Tensor& in, const Tensor& beta, const Tensor& threshold, OsS slice) {
  if (in.rank() > 4 || !same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float b = scalar<float>(beta), limit = scalar<float>(threshold);
  const auto softplus = [=](float x) {
    const float y = b * x;
    if (limit >= 0 && y > limit) return x;
    return std::log(std::exp(y) + 1.0f) / b;
  };
  return map_reals(out, std::tie(in), softplus, slice);
}

// e^y for y below -2, from the bits of y: its magnitude times log2(e) becomes a fixed-point exponent that is taken off
// the bits of 1.0, and a cubic bends the fraction. Where the exponent would pass below the smallest float, e^y is 0.
float exponential_below_two(float y) {
  const auto bits = std::bit_cast<uint32_t>(y);
  const auto significand = static_cast<int32_t>((bits & 0x7FFFFF) | 0x800000);
  const int64_t product = rounding_q31_multiply(significand, float_steps::kHalfLog2eQ31);
  const int shift = std::min(126 - static_cast<int>((bits >> 23) & 0xFF), 31);
  const int64_t scaled = shift >= 0 ? product >> shift : product << std::min(-shift, 32);
  if (scaled >= float_steps::kOneBits) return 0.0f;
  return bend_power_of_two(static_cast<int32_t>(float_steps::kOneBits - scaled));
}

constexpr float kQuartic[] = {-0.00066643988f, -0.0046107452f, 0.10882615f, 0.51270437f, 0.70310849f};
constexpr float kLowest = -2.0f;
constexpr float kHighest = 5.0f;

struct SoftplusRule {
  float slope;  // beta times the input's step
  float to_code;
  float zero_out;
  float linear_above;
  int32_t zero_in;

  uint16_t operator()(uint16_t code) const {
    const float y = static_cast<float>(int64_t{code} - zero_in) * slope;
    float s;
    if (y > linear_above) {
      s = y;
    } else if (y < kLowest) {
      s = exponential_below_two(y);
    } else {
      s = kQuartic[0];
      for (size_t i = 1; i < std::size(kQuartic); ++i) s = s * y + kQuartic[i];
    }
    return saturate_cast<uint16_t>(truncate_to<int32_t>(s * to_code + zero_out));
  }
};

// A zero or non-finite slope has no meaning here.
GraphStatus softplus_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& beta,
                           const Tensor& threshold, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float b = scalar<float>(beta), limit = scalar<float>(threshold);
  if (b == 0 || !std::isfinite(b)) return GraphStatus::BadParameter;
  const float reciprocal = 1.0f / b;
  const SoftplusRule rule{b * in.interface().scale(), reciprocal * out.interface().scale_recip(),
                          static_cast<float>(out.interface().offset() + 0.5),
                          limit >= 0 ? std::min(limit, kHighest) : kHighest, in.interface().offset()};
  return map_elements(out, in, rule, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<softplus_reals>, {"Softplus.ref@t*4"}, kVector},
    {op<softplus_codes>, {"Softplus_16@{f,F,c,C,w1,W1}H*2.t*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
