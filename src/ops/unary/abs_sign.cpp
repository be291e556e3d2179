// Absolute values of 16-bit codes, requantized to the output's encoding, and of plain 32-bit integers; the sign of
// every element, as a real value of any tensor or as the codes of +1, -1 and 0 in 8-bit and 16-bit encodings.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// |x - z_in| scaled by the ratio of the steps, in fixed point: the magnitude, less 32768 so that it stays a signed
// 16-bit value, times a multiplier of 18 fraction bits, with the 32768 added back in the offset. Products are rounded
// half up in even lanes and down in odd ones; results carry three more bits than the code and are rounded off last.
struct MagnitudeRule {
  int32_t multiplier;
  int32_t offset;
  uint16_t zero_in;

  static MagnitudeRule of(const Interface& in, const Interface& out) {
    const float ratio = in.scale() * out.scale_recip();
    const float offset = 8.0f * std::fma(32768.0f, ratio, static_cast<float>(out.offset()));
    return {round_to<int32_t>(ratio * 262144.0f), round_to<int32_t>(offset), static_cast<uint16_t>(in.offset())};
  }

  void operator()(size_t count, uint16_t* out, const uint16_t* in) const {
    for (size_t i = 0; i < count; ++i) {
      const int32_t magnitude = std::abs(int32_t{in[i]} - int32_t{zero_in});
      const int64_t product = int64_t{multiplier} * static_cast<int16_t>(magnitude - 32768);
      const int64_t rounding = i % 2 == 0 ? 1 << 14 : 0;
      const int64_t scaled = saturate_cast<int32_t>((product + rounding) >> 15);
      const int64_t result = saturate_cast<int32_t>(scaled + offset);
      out[i] = saturate_cast<uint16_t>((result + 4) >> 3);
    }
  }
};

GraphStatus magnitude_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_runs(out, in, MagnitudeRule::of(in.interface(), out.interface()), slice);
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
    {op<magnitude_codes>, {"Abs@{f,F,c,C}H*2"}, kVector},
    {op<magnitude_integers>, {"Abs@{f,F,c,C}i*2"}, kVector},
    {op<sign_reals>, {"ElementWiseSign@t*2"}, kVector},
    {op<sign_codes<uint8_t>>, {"ElementWiseSign@{f,F,c,C}B*2"}, kVector},
    {op<sign_codes<uint16_t>>, {"ElementWiseSign@{f,F,c,C}H*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
