// Quantized products, by a record that the host has prepared, and the product of a tensor with one of its own channels.

#include <optional>

#include "kernels/elementwise/product.h"
#include "kernels/q15_factor.h"
#include "ops/arithmetic/binary_record.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Multiplies quantized tensors element by element, and a tensor by one of its own channels. For
// the first, a MulParams struct mirrors the bytes of a record, and its product() arranges them
// into the rule that map_runs applies. The scales of the tensors are not read on that path, so the
// record has to match their quantization. Masking has no record: masking_product derives a
// fixed-point factor from the tensors' scales, and mask_in_floats takes over where that factor or
// the shape does not suit.
struct MulParams8 {
  BinaryRecordHeader header;
  uint16_t unused;
  int16_t multiplier;
  uint8_t zeros[2];
  // The alignment leaves a gap of two bytes after the zeros, putting this field at byte 12.
  // Without it the last three fields would move to byte 10 and the struct would shrink to 16
  // bytes. Sixteen bits hold the product of two byte zeros, at most 255 * 255 = 65025.
  alignas(4) uint16_t zero_product;
  int16_t offset;
  int16_t shift;

  Product8 product() const { return {{zeros[0], zeros[1], zero_product}, multiplier, offset, shift}; }
};
static_assert(sizeof(MulParams8) == 20);

// From 8-bit inputs to a 16-bit output.
struct MulParamsMP {
  BinaryRecordHeader header;
  uint16_t unused;
  // Unsigned, where MulParams8 has a signed field, so values from 32768 to 65535 stay positive.
  uint16_t multiplier;
  uint8_t zeros[2];
  // Starts at byte 12 because of the alignment; the 32-bit offset then falls on byte 16.
  alignas(4) uint16_t zero_product;
  int32_t offset;
  int32_t shift;

  WideningProduct8 product() const { return {{zeros[0], zeros[1], zero_product}, multiplier, offset, shift}; }
};
static_assert(sizeof(MulParamsMP) == 24);

struct MulParams16 {
  BinaryRecordHeader header;
  uint32_t unused;
  int32_t multiplier;
  uint16_t zeros[2];
  int32_t zero_product;
  int32_t offset;

  Product16 product() const { return {{zeros[0], zeros[1], zero_product}, multiplier, offset}; }
};
static_assert(sizeof(MulParams16) == 24);

// Carries no zeros, so signed codes are multiplied as they stand, with 0 meaning zero.
struct MulParamsI16 {
  BinaryRecordHeader header;
  uint32_t unused;
  int32_t multiplier;

  SignedProduct16 product() const { return {multiplier}; }
};
static_assert(sizeof(MulParamsI16) == 12);

template <typename Code, typename Record>
GraphStatus multiply(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, const Tensor& parameters,
                     OsS slice) {
  return map_runs(out, std::tie(a, b), read_record<Record>(parameters).product(), slice);
}

GraphStatus multiply_constant(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& a, const TensorOf<uint16_t>& b,
                              const Tensor& parameters, OsS slice) {
  const auto record = read_record<MulParams16>(parameters);
  // How b is viewed is left to the record's header; the product rule is the one that the full
  // 16-bit multiplication uses.
  const auto factor = record.header.constant_or_all(b);
  return map_runs(out, std::tie(a, factor), record.product(), slice);
}

// Rounds down, where the other signed variant rounds to nearest.
GraphStatus multiply_signed_reference(TensorOf<int16_t>& out, const TensorOf<int16_t>& a, const TensorOf<int16_t>& b,
                                      const Tensor& parameters, OsS slice) {
  // Read as unsigned so that the bits 0x80000000, negative as an int32_t, count as 2^31, a factor
  // of exactly 1.
  const uint32_t multiplier = read_record<MulParamsI16>(parameters).multiplier;
  // The product stays below 2^62, so 64 bits suffice. With x = -1, y = 1 and a multiplier of 2^29,
  // a quarter, the shift gives -1, where rounding to nearest gives 0.
  const auto product = [=](int64_t x, int64_t y) { return saturate_cast<int16_t>(x * y * multiplier >> 31); };
  return map_elements(out, std::tie(a, b), product, slice);
}

GraphStatus multiply_widening(TensorOf<uint16_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                              const Tensor& parameters, OsS slice) {
  KIVRA_DEBUG("q_elementwise_mp", 167, "mul:qu8iqu16o execute... dims=%s (op) %s\n", dims_text(a).c_str(),
              dims_text(b).c_str());
  return map_runs(out, std::tie(a, b), read_record<MulParamsMP>(parameters).product(), slice);
}

// Does the same arithmetic as multiply_widening from the same record; only the log message
// differs, so changes to the rule belong in both.
GraphStatus multiply_widening_blocks(TensorOf<uint16_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                                     const Tensor& parameters, OsS slice) {
  KIVRA_DEBUG("q_elementwise_mp", 71, "Mul u8->u16 crouton execute... dims=%s\n", dims_text(out).c_str());
  return map_runs(out, std::tie(a, b), read_record<MulParamsMP>(parameters).product(), slice);
}

// ---- MaskingMul: the last size of `selector` is the channel that multiplies all channels of its pixel

Region mask_of(const Tensor& in, const Tensor& selector) { return Region(in).slab(kDepth, selector.dim(kDepth), 1); }

// Channels count from 0: a last size of 3 picks the fourth channel, and an input of depth 3 has no
// such channel.
bool has_mask(const Tensor& in, const Tensor& selector) { return selector.dim(kDepth) < sizes_of(in).depth; }

GraphStatus mask_in_floats(Tensor& out, const Tensor& in, const Tensor& selector, const char* type_name, OsS slice) {
  KIVRA_DEBUG("elementwise", 1040,
              "Masking Multiplication reference Code. GraphStatus fancymul_impl(TType &, const TType &, const "
              "TensorShape<4> &) [TType = %s]\n",
              type_name);
  // Has to come before mask_of, which would otherwise cut a slab beyond the last channel.
  if (!has_mask(in, selector)) return GraphStatus::BadParameter;
  // The mask is one channel deep and is read from the input itself, so it needs no scale of its
  // own.
  const Reals mask(in, mask_of(in, selector));
  return map_reals(out, std::tie(in, mask), std::multiplies<float>(), slice);
}

GraphStatus mask_any(Tensor& out, const Tensor& in, const TensorShape<4>& selector, OsS slice) {
  return mask_in_floats(out, in, selector, "Tensor", slice);
}

// Nothing if the factor is 1 or more, or so small that the shifted zero would not fit a lane of twice the code's width.
std::optional<HalvedProduct> masking_product(const Tensor& out, const Tensor& in) {
  // Multiplied into the factor beforehand to make up for the two halvings in the rule.
  constexpr float kTwoHalvings = 4;
  const float step = in.interface_scale();
  // The step enters twice because both operands come from the same tensor. With an input step of
  // 1/128 and an output step of 1/64, the factor is 64 * 4 / 16384 = 1/64, which is 0.5 * 2^-5 and
  // gives a shift of 5.
  const auto factor = Q15Factor::of(step * step * out.interface_scale_recip() * kTwoHalvings);
  const int shift = -factor.exponent;
  // Bytes allow shifts of 0 to 7: a zero of 255 becomes 255 << 7 = 32640, which fits a signed
  // 16-bit lane, while a shift of 8 would give 65280. Codes of 16 bits allow 0 to 15.
  if (shift < 0 || shift >= static_cast<int>(8 * out.element_bytes())) return std::nullopt;
  return HalvedProduct{in.interface_offset(), static_cast<int16_t>(factor.multiplier),
                       shift_left(out.interface_offset(), shift), shift};
}

// Pixels of four channels with the mask in the last are done in fixed point.
template <typename Code>
GraphStatus mask_codes(TensorOf<Code>& out, const TensorOf<Code>& in, const TensorShape<4>& selector, OsS slice) {
  const auto product = masking_product(out, in);
  // A selector beyond the input's depth also fails this test and goes on to the float path, which
  // returns BadParameter for it.
  if (product && out.dim(kDepth) == 4 && selector.dim(kDepth) == 3 && has_mask(in, selector)) {
    const View<const Code> mask = mask_of(in, selector);
    return map_runs(out, std::tie(in, mask), *product, slice);
  }
  // Serves the log message only.
  const char* type_name =
      sizeof(Code) == 1 ? "ConcreteTensor<Tdefs::QuantUint8>" : "ConcreteTensor<Tdefs::QuantUint16>";
  return mask_in_floats(out, in, selector, type_name, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<multiply<uint8_t, MulParams8>>,
     {"mul_op{,_flat}@{fB*3,FB*3,FB*2.fB}.fi", "mul_op{,_crt}@{cB*3,CB*3,CB*2.cB}.fi", "mul_op_special@{c,C}B*3.fi",
      "mul_op@{FB.fB.FB,cB.fB.cB,CB.FB.CB,cB*2.fB,CB*2.fB,CB*2.FB,CB.cB.FB}.fi"},
     kVector},
    {op<multiply<uint16_t, MulParams16>>,
     {"mul_op@{fH*3,FH*3,FH.fH.FH,cH.fH.cH,CH.fH.CH,CH*2.FH}.fi", "mul_op{,_crt}@{cH*3,CH*3,CH*2.cH}.fi",
      "mul_op_bcast_d@{cH*2.fH,CH*2.fH,CH*2.FH}.fi"},
     kVector},
    {op<multiply_constant>,
     {"mul_op_flat{,^010}@{fH*3,FH*3,FH*2.fH,FH.fH.FH}.fi", "mul_op_flat.tile{,^010}@FH*3.fi", "mul_op@{c,C}H*2.fH.fi",
      "mul_opccf@CH*2.FH.fi"},
     kVector},
    {op<multiply<int16_t, MulParamsI16>>, {"mul_op@{fh*3,Fh*3,Fh*2.fh,Fh.fh.Fh}.fi"}, kVector},
    {op<multiply_signed_reference>, {"mul_op_ref@fh*3.fi"}, kVector},
    {op<multiply_widening>, {"mul_op@{c,C}H.$1B*2.fi"}, kVector},
    {op<multiply_widening_blocks>, {"mul_op_crt@{c,C}H.$1B*2.fi"}, kVector},
    {op<mask_any>, {"MaskingMul@t*2.s4"}, kVector},
    {op<mask_codes<uint8_t>>, {"MaskingMul@{f,F}B*2.s4"}, kVector},
    {op<mask_codes<uint16_t>>, {"MaskingMul@{f,F}H*2.s4"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
