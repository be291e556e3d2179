// PRelu: x where x >= 0, alpha x below, with alpha broadcast over the input.
//
// The references compute in float on any tensor, with the input and alpha read at coordinate 0 along every dimension
// whose size differs from the output's. The fixed-point forms take their multipliers from words that the graph
// prepares: FastPRelu one word per channel (the slope generator makes them from float slopes and scales), and
// prelu.opt twelve words of multipliers, shifts and zero offsets for codes of 8 or 16 bits. Below the zero, prelu.opt
// multiplies x's distance from its zero by alpha's, in 32 bits for bytes and in 64 for 16-bit codes, whose distances
// multiply to nearly 2^32.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/q31_factor.h"
#include "ops/unary/loose_broadcast.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using unary::BroadcastReader;
using unary::four_sizes;
using unary::Sizes4;

// ---- The references

template <typename Element>
GraphStatus prelu_reference(Tensor& out, const Tensor& in, const Tensor& alpha) {
  if (out.rank() > 4 || in.rank() > 4 || alpha.rank() > 4 || unary::is_empty(in) || unary::is_empty(alpha) ||
      !hold_values({&out, &in, &alpha})) {
    return GraphStatus::ShapeMismatch;
  }
  const Sizes4 sizes = four_sizes(out);
  const BroadcastReader x(in, sizes), slope(alpha, sizes);
  unary::for_each_coordinate(sizes, [&](const Sizes4& at) {
    const float value = x(at);
    unary::store_real<Element>(out, at, value < 0 ? value * slope(at) : value * 1.0f);
  });
  return GraphStatus::Ok;
}

// ---- Words for each channel

// Each word holds the positive side's factor in its low half and the negative side's, signed, in its high half.
GraphStatus generate_slopes(TensorOf<int32_t>& out, const Tensor& alpha, const Tensor& numerator,
                            const Tensor& denominator, const Tensor& exponent) {
  const uint32_t depth = out.dim(kDepth), alpha_depth = alpha.dim(kDepth);
  if (depth == 0) return GraphStatus::Ok;
  // The slopes are read along the depth of alpha's first row.
  if ((alpha_depth != 1 && alpha_depth != depth) || alpha.element_count() == 0) return GraphStatus::ShapeMismatch;
  const auto words = try_writable_span<int32_t>(out, depth);
  if (!words) return GraphStatus::ShapeMismatch;
  const int k = truncate_to<int32_t>(scalar<float>(exponent));
  const float ratio = scalar<float>(numerator) / (scalar<float>(denominator) * std::ldexp(1.0f, k));
  const float scaled = ratio * 32768.0f;
  const auto positive = static_cast<uint32_t>(std::clamp(truncate_to<int32_t>(scaled), 0, 65535));
  for (uint32_t d = 0; d < depth; ++d) {
    const float a = alpha.get_float(0, 0, 0, alpha_depth == 1 ? 0 : d);
    const auto negative = static_cast<uint16_t>(saturate_cast<int16_t>(truncate_to<int32_t>(-a * scaled)));
    (*words)[d] = static_cast<int32_t>(positive | uint32_t{negative} << 16);
  }
  return GraphStatus::Ok;
}

// The sum of both sides' products and the output's zero, all in output codes times 2^shift, rounded half up. It takes
// 64 bits: a product alone reaches 2^32, and the zero's share 2^31.
struct ChannelWordRule {
  int shift;
  uint16_t zero_in;
  int32_t zero_out;

  uint16_t operator()(uint16_t code, int32_t word) const {
    const int64_t positive = static_cast<uint32_t>(word) & 0xFFFF;
    const int64_t negative = static_cast<int16_t>(static_cast<uint32_t>(word) >> 16);
    const int64_t above = std::max(code - zero_in, 0), below = std::max(zero_in - code, 0);
    const int64_t half = shift > 0 ? int64_t{1} << (shift - 1) : 0;
    const int64_t sum = positive * above + negative * below + (int64_t{zero_out} << shift) + half;
    return saturate_cast<uint16_t>(sum >> shift);
  }
};

// The fixed point needs whole channel blocks from the first block on: an input whose first element lies inside a
// block, or whose padded depth holds more than the blocks that its depth needs, takes the reference.
GraphStatus fast_prelu(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& exponent,
                       const Tensor& words, const Tensor& alpha) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const uint32_t k = static_cast<uint32_t>(scalar<int32_t>(exponent));
  const uint32_t depth = out.dim(kDepth);
  const bool whole_blocks = starts_at_block(in) && starts_at_block(out) &&
                            in.max_dim(kDepth) == (depth + 31) / 32 * 32 &&
                            out.max_dim(kDepth) == (depth + 31) / 32 * 32;
  if (k > 15 || !whole_blocks) return prelu_reference<uint16_t>(out, in, alpha);
  const auto table = try_parameter_span<int32_t>(words, depth);
  if (!table) return GraphStatus::BadParameter;
  const ChannelWordRule rule{static_cast<int>(15 - k), static_cast<uint16_t>(in.interface().offset()),
                             out.interface().offset()};
  const View<const int32_t> channels(table->data(), {1, 1, 1, depth});
  return map_elements(out, std::tie(in, channels), rule);
}

GraphStatus fast_prelu_flat(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor&, const Tensor&,
                            const Tensor& alpha) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return prelu_reference<uint16_t>(out, in, alpha);
}

// ---- Twelve prepared words

constexpr size_t kPreluWords = 12;

std::optional<std::array<int32_t, kPreluWords>> prelu_words(const Tensor& parameters) {
  const auto words = try_parameter_span<int32_t>(parameters, kPreluWords);
  if (!words) return std::nullopt;
  std::array<int32_t, kPreluWords> copy{};
  std::copy_n(words->begin(), kPreluWords, copy.begin());
  return copy;
}

// A side's shift: to the left saturated, since a product past 32 bits lies beyond every code; a negative count
// shifts right.
int32_t side_shift(int32_t value, int32_t count) {
  return count > 0 ? saturating_shift_left(value, count) : shift_left(value, count);
}

// Q31 products of the distance from the zero: shifted left first, by the side's own shift; below the zero the
// distance is multiplied by alpha's distance from its zero.
struct BytePrelu {
  std::array<int32_t, kPreluWords> w;

  uint8_t operator()(uint8_t code, uint8_t slope) const {
    const int32_t x = wrapping_sub(int32_t{code}, w[4]);
    if (code >= static_cast<uint32_t>(w[4])) {
      return saturate_cast<uint8_t>(int64_t{rounding_q31_multiply(side_shift(x, w[2]), w[0])} + w[5]);
    }
    const int32_t product = wrapping_mul(x, wrapping_sub(int32_t{slope}, w[6]));
    return saturate_cast<uint8_t>(int64_t{rounding_q31_multiply(side_shift(product, w[3]), w[1])} + w[5]);
  }
};

// The distance in 128ths times a Q15 factor: the positive side's word, or alpha's own 16-bit value.
struct ScaledBytePrelu {
  std::array<int32_t, kPreluWords> w;

  uint8_t operator()(uint8_t code, int16_t slope) const {
    const auto x = static_cast<int16_t>(wrapping_mul(wrapping_sub(int32_t{code}, w[4]), 128));
    const int16_t factor = code >= static_cast<uint32_t>(w[4]) ? static_cast<int16_t>(w[8] & 0xFFFF) : slope;
    const int shift = w[10];
    const auto offset = static_cast<int16_t>(shift_left(static_cast<uint32_t>(w[5]), shift) & 0xFFFF);
    const int16_t t = saturating_add(rounding_q15_multiply(x, factor), offset);
    const int32_t rounding = shift > 0 ? shift_left(1, shift - 1) : 0;
    return saturate_cast<uint8_t>(shift_right(wrapping_add(int32_t{t}, rounding), shift));
  }
};

// Above the zero as the bytes are; below it the product of x's and alpha's distances from their zeros, plus whatever
// the constant word holds beyond the product of the zeros that it stands for (nothing, in the host's words), as a Q31
// product in eighths of an output code with the output's zero. The product takes 64 bits: both distances reach
// 65,535.
struct HalfwordPrelu {
  std::array<int32_t, kPreluWords> w;

  uint16_t operator()(uint16_t code, uint16_t slope) const {
    if (code >= static_cast<uint32_t>(w[4])) {
      const int32_t scaled = rounding_q31_multiply(side_shift(code - w[4], w[2]), w[0]);
      return saturate_cast<uint16_t>(saturating_add(scaled, w[5]));
    }
    const int32_t t = saturating_add(Q31Factor{0, w[1]}.apply(below_zero(code, slope)), w[8]);
    return saturate_cast<uint16_t>(shift_right(int64_t{t} + 4, 3));
  }

  int64_t below_zero(uint16_t code, uint16_t slope) const {
    const auto beyond_zeros = static_cast<int32_t>(wrapping_sub(
        static_cast<uint32_t>(w[7]), wrapping_mul(static_cast<uint32_t>(w[4]), static_cast<uint32_t>(w[6]))));
    return (int64_t{code} - w[4]) * (int64_t{slope} - w[6]) + beyond_zeros;
  }
};

template <typename Rule, typename Code, typename Slope>
GraphStatus prelu_with_words(TensorOf<Code>& out, const TensorOf<Code>& in, const TensorOf<Slope>& alpha,
                             const Tensor& parameters) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto words = prelu_words(parameters);
  if (!words) return GraphStatus::BadParameter;
  return map_elements(out, std::tie(in, alpha), Rule{*words});
}

// alpha's real value as a 16-bit factor in Q15 after a power of two, scaled and shifted by the host's words; the
// complement stands for the values at and below 0.
GraphStatus prescale_alpha(TensorOf<int16_t>& out, const TensorOf<uint8_t>& alpha, const Tensor& parameters) {
  if (!same_dims(out, alpha)) return GraphStatus::ShapeMismatch;
  const auto words = prelu_words(parameters);
  if (!words) return GraphStatus::BadParameter;
  const std::array<int32_t, kPreluWords>& w = *words;
  const float step = alpha.interface().scale();
  const int32_t zero = alpha.interface().offset();
  const float power =
      std::bit_cast<float>((std::bit_cast<uint32_t>(1.0f) - (static_cast<uint32_t>(w[11]) << 23)) & 0x7FFFFFFFu);
  const int64_t shift = int64_t{w[7]} + 15 - w[2] - w[11];
  const auto rule = [=](uint8_t code) {
    const float v = step * static_cast<float>(int64_t{code} - zero) * power * 32768.0f;
    const int32_t q = saturate_cast<int16_t>(truncate_to<int32_t>(v < 0 ? v - 0.5f : v + 0.5f));
    const int32_t p = static_cast<int32_t>(wrapping_mul(static_cast<uint32_t>(q), static_cast<uint32_t>(w[9])));
    const uint32_t magnitude = p < 0 ? 0u - static_cast<uint32_t>(p) : static_cast<uint32_t>(p);
    const uint32_t r = shift >= 0 ? shift_right(magnitude, shift) : shift_left(magnitude, -shift);
    const auto kept = static_cast<int16_t>(std::min<uint32_t>(r, INT16_MAX));
    return p > 0 ? kept : static_cast<int16_t>(~kept);
  };
  return map_elements(out, alpha, rule);
}

constexpr uint32_t kFourOperands = 0x62, kThreeOperands = 0x52;
using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<generate_slopes>, {"FastPRelu_ScaleGen@fi.t*4"}, kVector},
    {op<fast_prelu>, {"FastPRelu@cH*2.fi*2.t", "FastPRelu.tcm@CH*2.fi*2.t"}, kVector},
    {op<fast_prelu_flat>, {"FastPRelu@{f,F}H*2.fi*2.t", "FastPRelu.tcm@FH*2.fi*2.t"}, kVector},
    {op<prelu_reference<uint16_t>>, {"PRelu.tcm@CH*2.t", "PRelu@cH*2.ff"}, kVector},
    {op<prelu_reference<float>>, {"PRelu@ff*3"}, kVector},
    {op<prelu_reference<void>>, {"PRelu@t*3"}, kVector},
    {op<prelu_with_words<BytePrelu, uint8_t, uint8_t>>,
     {"prelu.opt@{f,F}B*2.{f,F}B.fi", "prelu.opt@{c,C}B*2.{c,C,f}B.fi"},
     kFourOperands},
    {op<prelu_with_words<ScaledBytePrelu, uint8_t, int16_t>>,
     {"prelu.opt.scaled@{f,F}B*2.{f,F}h.fi", "prelu.opt.scaled@{c,C}B*2.{c,C,f}h.fi"},
     kFourOperands},
    {op<prescale_alpha>,
     {"prescale_alpha_ref@{f,F}h.{f,F}B.fi", "prescale_alpha_ref@{c,C}h.{c,C}B.fi"},
     kThreeOperands},
    {op<prelu_with_words<HalfwordPrelu, uint16_t, uint16_t>>,
     {"prelu.opt@fH*3.fi", "prelu.opt@{c,C}H*2.{c,C,f}H.fi"},
     kFourOperands},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
