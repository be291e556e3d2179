// Codes in another quantization, width or sign, worked out from the quantization of the two tensors.

#include <cmath>

#include "kernels/elementwise/dequantize.h"
#include "kernels/elementwise/rescale.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

GraphStatus requantize_reference(Tensor& out, const Tensor& in, OsS slice) {
  KIVRA_DEBUG("requantize", 25, "requantize execute... dims=(%s)\n", dims_text(in).c_str());
  KIVRA_DEBUG("requantize", 26, "in=%p out=%p\n", address_of(in), address_of(out));
  return convert_reals(out, in, slice);
}

// With the zero code complemented too, the result stands for the negated values.
template <typename Code>
GraphStatus complement(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  const auto invert = [](auto codes) { return simd::Not(codes); };
  return map_lanes(out, in, invert, slice);
}

// ---- To 32 bits. Plain integers have step 1 and zero 0, and so receive the real values.

template <typename Code>
GraphStatus requantize_to_int32(TensorOf<int32_t>& out, const TensorOf<Code>& in, OsS slice) {
  constexpr float kNudge = 1e-7f;  // lest a product that should be whole be cut to the integer below
  const float ratio = in.interface_scale() / out.interface_scale() + kNudge;
  return map_runs(out, in, DequantizeToInt32{ratio, in.interface_offset(), out.interface_offset()}, slice);
}

GraphStatus requantize_qu8_int32(TensorOf<int32_t>& out, const TensorOf<uint8_t>& in, OsS slice) {
  if (starts_at_block(in)) return requantize_to_int32(out, in, slice);
  KIVRA_WARNING("requantize_opt", 72, "Oops: implementation is unaligned...\n");
  return GraphStatus::Unsupported;
}

// ---- From signed 16 bits: the direct map has no room for a zero code but 0; the sliced one applies its words

GraphStatus requantize_qi16_qu8(TensorOf<uint8_t>& out, const TensorOf<int16_t>& in, OsS slice) {
  const float ratio = in.interface_scale() / out.interface_scale();
  if (2 * in.interface_scale() > out.interface_scale() || ratio < 0x1p-11f || in.interface_offset() != 0) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "requantize_opt", 209,
                      "Requantize_qi16_to_qu8 got infeasible scaling parameters!\n");
  }
  // The margin gives a ratio that is a power of two the shift of those just below it.
  constexpr float kMargin = 1 - 0x1p-14f;
  const int64_t zero = out.interface_offset();
  int shift = clamp_to(biased_exponent(0.25f) - biased_exponent(ratio * kMargin), 0, 7);
  while (shift > 0 && !std::in_range<int16_t>(zero << shift)) --shift;

  const RescaleToBytes rule{.multiplier = round_half_away_to<int16_t>(std::ldexp(ratio, 15 + shift)),
                            .offset = static_cast<int16_t>(zero << shift),
                            .shift = shift};
  return map_runs(out, in, rule, slice);
}

// The slices share the blocks of channels.
GraphStatus requantize_qi16_qu8_slice(TensorOf<uint8_t>& out, const TensorOf<int16_t>& in, const Tensor& parameters,
                                      OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto [multiplier, shift, offset] = read_record<std::array<int32_t, 3>>(parameters);
  const RescaleToBytes rule{
      .multiplier = static_cast<int16_t>(multiplier), .offset = static_cast<int16_t>(offset), .shift = shift};

  const IndexRange channels = slice_range(in.dim(kDepth), slice, kCroutonDepth);
  if (channels.empty()) return GraphStatus::Ok;
  const auto share_of = [&](const Region& all) { return all.slab(kDepth, channels.first, channels.size()); };
  return map_runs(View<uint8_t>(share_of(out)), View<const int16_t>(share_of(in)), rule);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<requantize_reference>,
     {"Requantize@{t,fH,FH,cH,CH}*2", "Cast@t*2", "Cast@{f,F}H.{f,F}B", "Cast@{c,C}H.{c,C}B", "Cast@{c,C}B.{c,C}H"}},
    {op<complement<uint8_t>>, {"NullRequant_negative_b@{f,F,c,C}B*2"}, kVector},
    {op<complement<uint16_t>>, {"NullRequant_negative_b@{f,F,c,C}H*2"}, kVector},
    {op<requantize_to_int32<uint8_t>>, {"Requantize_qu8_to_qi32@{f,F}s.$1B"}, kVector},
    {op<requantize_to_int32<int16_t>>, {"Requantize_q16_to_int32@{f,F}{i,s}.$1h"}, kVector},
    {op<requantize_to_int32<uint16_t>>, {"Requantize_q16_to_int32@{f,F}{i,s}.$1H"}, kVector},
    {op<requantize_qu8_int32>, {"Requantize_qu8_to_int32@{c,C}i.$1B"}, kVector},
    {op<requantize_qi16_qu8>, {"Requantize_qi16_to_qu8@{f,F}B.$1h"}, kVector},
    {op<requantize_qi16_qu8_slice>, {"requantize_qi16_qu8_slice@{c,C}B.$1h.fi"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
