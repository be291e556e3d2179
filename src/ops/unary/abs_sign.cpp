// Absolute values of 16-bit codes, requantized to the output's encoding, and of plain 32-bit integers; the sign of
// every element, as a real value of any tensor or as the codes of +1, -1 and 0 in 8-bit and 16-bit encodings.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// |x - z_in| scaled by the ratio of the steps, in fixed point: the magnitude, less 32768 so that it stays a signed
// 16-bit value, times a multiplier of 18 fraction bits, with the 32768 added back in the offset. Products are rounded
// half up in even columns and down in odd ones, in every layout; results carry three more bits than the code and are
// rounded off last. The multiplier and the offset are 64-bit, and the offset is eight times the output's zero plus the
// multiplier itself, so that ratios of 8,192 and more keep their scale and the zero keeps its code at any ratio.
struct MagnitudeRule {
  int64_t multiplier;
  int64_t offset;
  uint16_t zero_in;

  static MagnitudeRule of(const Interface& in, const Interface& out) {
    const float ratio = in.scale() * out.scale_recip();
    // Held below 2^40, where every code past the zero saturates already.
    const int64_t multiplier = round_to<int64_t>(std::fmin(ratio, 0x1p22f) * 262144.0f);
    return {multiplier, 8 * int64_t{out.offset()} + multiplier, static_cast<uint16_t>(in.offset())};
  }

  // `rounding` holds the half, 2^14, for elements of even columns and 0 for the others.
  void operator()(size_t count, uint16_t* out, const uint16_t* in, const uint16_t* rounding) const {
    for (size_t i = 0; i < count; ++i) {
      const int32_t magnitude = std::abs(int32_t{in[i]} - int32_t{zero_in});
      const int64_t product = multiplier * static_cast<int16_t>(magnitude - 32768);
      const int64_t result = ((product + rounding[i]) >> 15) + offset;
      out[i] = saturate_cast<uint16_t>((result + 4) >> 3);
    }
  }
};

// The rounding half of each column, made when the graph is compiled for every column that the input has room for, so
// that dims set while the graph runs still find theirs.
struct ColumnRoundings {
  std::vector<uint16_t> halves;
};

ColumnRoundings plan_magnitude(TensorOf<uint16_t>&, const TensorOf<uint16_t>& in) {
  std::vector<uint16_t> halves(std::max(in.dim(kWidth), in.max_dim(kWidth)));
  for (size_t w = 0; w < halves.size(); w += 2) halves[w] = 1 << 14;
  return {std::move(halves)};
}

GraphStatus magnitude_codes(const ColumnRoundings& plan, TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in,
                            OsS slice) {
  if (!same_dims(out, in) || plan.halves.size() < in.dim(kWidth)) return GraphStatus::ShapeMismatch;
  const View<const uint16_t> columns(plan.halves.data(), {1, 1, in.dim(kWidth), 1});
  return map_runs(out, std::tie(in, columns), MagnitudeRule::of(in.interface(), out.interface()), slice);
}

// Without saturation: -2^31 stays itself.
GraphStatus magnitude_integers(TensorOf<int32_t>& out, const TensorOf<int32_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto magnitude = [](int32_t x) {
    const uint32_t bits = static_cast<uint32_t>(x);
    return static_cast<int32_t>(x < 0 ? 0u - bits : bits);
  };
  return map_elements(out, in, magnitude, slice);
}

// 1 above zero, -1 below it, and 0 for zeros and NaN.
GraphStatus sign_reals(Tensor& out, const Tensor& in, OsS slice) {
  if (in.rank() > 4 || !same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto sign = [](float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; };
  return map_reals(out, std::tie(in), sign, slice);
}

// The codes of +1, -1 and 0 in the output's encoding, chosen by comparing each code with the input's zero.
template <typename Code>
GraphStatus sign_codes(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const Interface& encoding = out.interface();
  const auto code_of = [&](float value) { return saturate_cast<Code>(round_to<int32_t>(value)); };
  const float zero_out = static_cast<float>(encoding.offset());
  const Code plus = code_of(zero_out + encoding.scale_recip()), minus = code_of(zero_out - encoding.scale_recip());
  const Code zero = static_cast<Code>(encoding.offset()), zero_in = static_cast<Code>(in.interface().offset());
  const auto sign = [=](Code x) { return x > zero_in ? plus : x < zero_in ? minus : zero; };
  return map_elements(out, in, sign, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {compiled_op<magnitude_codes, plan_magnitude>, {"Abs@{f,F,c,C}H*2"}, kVector},
    {op<magnitude_integers>, {"Abs@{f,F,c,C}i*2"}, kVector},
    {op<sign_reals>, {"ElementWiseSign@t*2"}, kVector},
    {op<sign_codes<uint8_t>>, {"ElementWiseSign@{f,F,c,C}B*2"}, kVector},
    {op<sign_codes<uint16_t>>, {"ElementWiseSign@{f,F,c,C}H*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
