// GELU, hard swish and hard sigmoid of 16-bit codes, in fixed point: each scale becomes a 15-bit mantissa and two
// shifts, so that every product fits 32 bits.
//
// Hard swish has a float form for the ratios of steps that the mantissa cannot hold, and for signed codes. Hard
// sigmoid writes in 65536ths of 1, whatever the output's own encoding says.

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kernels/arithmetic.h"
#include "kernels/elementwise/gated_activations.h"
#include "kernels/q15_factor.h"
#include "kernels/q31_factor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The biased exponent of a positive factor once its mantissa is rounded to 14 fraction bits.
int biased_exponent_of(const Q15Factor& factor) { return factor.exponent + 126; }

// GELU's packing: factors of 1 and more shift left, smaller ones right, with one bit of headroom kept on the left for
// factors down to 2^-15.
PackedScale gelu_scale(float factor) {
  const Q15Factor rounded = Q15Factor::of(factor);
  const int e = biased_exponent_of(rounded);
  int left = 0, right = 0;
  if (e >= 127) {
    left = e - 126;
  } else if (e < 126) {
    left = e > 111 ? 1 : 0;
    right = (126 - e + left) % 256;
  }
  return {static_cast<int16_t>(rounded.multiplier), static_cast<uint8_t>(right), static_cast<uint8_t>(left)};
}

// GELU of every code, made when the graph is compiled: a code's result depends on nothing but the encodings, and a
// table read is cheaper than the polynomial.
struct GeluTable {
  std::vector<uint16_t> results;
};

GeluTable plan_gelu(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in) {
  const float step = in.interface().scale();
  const PackedScale out_scale = gelu_scale(step * out.interface().scale_recip());
  const PackedScale argument_scale =
      gelu_scale(static_cast<float>(static_cast<double>(step) / std::sqrt(2.0) * 32768.0));
  std::vector<uint16_t> codes(65536), results(65536);
  std::iota(codes.begin(), codes.end(), uint16_t{0});
  gelu_u16_flat(results.data(), codes.data(), codes.size(), out_scale, argument_scale,
                static_cast<uint16_t>(in.interface().offset()), static_cast<uint16_t>(out.interface().offset()));
  return {std::move(results)};
}

GraphStatus gelu(const GeluTable& table, TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const uint16_t* results = table.results.data();
  return map_runs(
      out, in,
      [results](size_t count, uint16_t* to, const uint16_t* codes) {
        for (size_t i = 0; i < count; ++i) to[i] = results[codes[i]];
      },
      slice);
}

// Hard swish's packing: the shifts bring the factor to a mantissa of 15 bits, within the given limits.
PackedScale swish_scale(float factor, int most_left, int most_right) {
  const int exponent = biased_exponent_of(Q15Factor::of(factor));
  const int e = std::max(exponent, 126);
  const int left = std::min(e - 126, most_left);
  const int right = std::min(e - exponent, most_right);
  const double mantissa = std::ldexp(static_cast<double>(factor) * 32768.0, right - left);
  return {saturate_cast<int16_t>(round_half_away_to<int32_t>(mantissa)), static_cast<uint8_t>(right),
          static_cast<uint8_t>(left)};
}

template <typename Code>
struct HardSwishInFloat {
  float step;
  float reciprocal_out;
  float zero_out;
  int32_t zero_in;

  Code operator()(Code code) const {
    float v = static_cast<float>(int64_t{code} - zero_in) * step;
    const float gate = std::min(std::max(v + 3.0f, 0.0f), 6.0f);
    v = v * gate / 6.0f;
    const float code_out = std::fma(v, reciprocal_out, zero_out);
    return code_out == code_out ? saturate_cast<Code>(round_to<int32_t>(code_out)) : Code{0};
  }
};

template <typename Code>
GraphStatus hard_swish_in_float(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  KIVRA_WARNING("hardswish", 100, "Hardswish u16 using reference code\n");
  const int32_t zero_in = std::is_signed_v<Code> ? in.interface().offset() : in.interface().offset() & 0xFFFF;
  const HardSwishInFloat<Code> rule{in.interface().scale(), out.interface().scale_recip(),
                                    static_cast<float>(out.interface().offset()), zero_in};
  return map_elements(out, in, rule, slice);
}

// The step of the gate: a third of the input's real value, in 2^-15.
constexpr float kThirdInQ15 = 3.0f / 32768.0f;

// Signed codes always take the float form.
template <typename Code>
GraphStatus hard_swish(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float step = in.interface().scale();
  const float ratio = step * out.interface().scale_recip();
  if constexpr (std::is_signed_v<Code>) {
    return hard_swish_in_float(out, in, slice);
  } else {
    if (!(ratio >= 0x1p-15f && ratio < 64.0f)) return hard_swish_in_float(out, in, slice);
    const PackedScale out_scale = swish_scale(ratio, 6, 15);
    const PackedScale gate_scale = swish_scale(step / kThirdInQ15, 14, 31);
    const auto zero_in = static_cast<uint16_t>(in.interface().offset());
    const auto zero_out = static_cast<uint16_t>(out.interface().offset());
    return map_runs(
        out, in,
        [=](size_t count, uint16_t* results, const uint16_t* codes) {
          sorvik_hardswish_flat_u16(codes, results, count, zero_in, zero_out, out_scale, gate_scale);
        },
        slice);
  }
}

// alpha x + beta in 65536ths, limited to [0, 1], for an alpha and a beta of either sign: the slope as a signed Q31
// multiplier after a left shift, so that slopes above one unit of the output per code keep their precision.
struct HardSigmoidRule {
  static constexpr int64_t kMost = INT64_MAX / 4;

  int64_t multiplier;
  int shift;
  int64_t offset;
  int32_t zero_in;

  static HardSigmoidRule of(float step, float alpha, float beta, int32_t zero_in) {
    // The slope in 65536ths as a 31-bit factor of its size, the sign on the multiplier.
    const float v = step * alpha * 65536.0f;
    const Q31Factor slope = Q31Factor::of(std::abs(v));
    const int64_t multiplier = std::signbit(v) ? -int64_t{slope.multiplier} : slope.multiplier;
    // The slope's part and the offset are added whole, each held within 2^61, so that whichever of the two is the
    // larger decides, as long as one of them lies within 2^61 65536ths.
    const float bias = std::round(beta * 65536.0f);
    const int64_t offset = std::isnan(bias) ? 0 : clamp_to<int64_t>(truncate_to<int64_t>(bias), -kMost, kMost);
    return {multiplier, slope.shift, offset, zero_in};
  }

  uint16_t operator()(uint16_t code) const {
    const int64_t product = int64_t{code - zero_in} * multiplier;  // below 2^47 in magnitude
    int64_t scaled;
    if (shift <= 30) {
      scaled = (product + (int64_t{1} << (30 - shift))) >> (31 - shift);
    } else {
      scaled = shift - 31 >= 17 ? (product > 0   ? kMost
                                   : product < 0 ? -kMost
                                                 : 0)
                                : clamp_to<int64_t>(product * (int64_t{1} << (shift - 31)), -kMost, kMost);
    }
    return saturate_cast<uint16_t>(scaled + offset);
  }
};

GraphStatus hard_sigmoid(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& alpha, const Tensor& beta,
                         OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG("hardsigmoid", 94, "%s, dims=%zdx%zdx%zdx%zd\n", "Hardsigmoid_16_impl", size_t{in.dim(kBatch)},
              size_t{in.dim(kHeight)}, size_t{in.dim(kWidth)}, size_t{in.dim(kDepth)});
  const HardSigmoidRule rule = HardSigmoidRule::of(in.interface().scale(), scalar<float>(alpha), scalar<float>(beta),
                                                   in.interface().offset() & 0xFFFF);
  return map_elements(out, in, rule, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {compiled_op<gelu, plan_gelu>,
     {"gelu_16@{f,F}H*2", "gelu_16_crt@{c,C}H*2", "gelu_16_tile@cH*2", "gelu_16tile@CH*2"},
     kVector},
    {op<hard_swish<int16_t>>, {"HardSwish@{f,F}h*2"}, kVector},
    {op<hard_swish<uint16_t>>, {"HardSwish@{f,F,c,C}H*2"}, kVector},
    {op<hard_sigmoid>, {"Hardsigmoid_16@{C,c,f,F}H*2.t*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
