// The linear clip family: from one quantization to another, across widths and layouts, with a clamp folded in. Its
// constants come from a record that the host has prepared.

#include <algorithm>
#include <cmath>

#include "kernels/elementwise/rescale.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The start of the record. Where an 8-bit tensor takes part, some maps use only the low halves of the two words.
struct linearclip_params {
  uint32_t unused;
  int32_t multiplier;
  int32_t offset;
  int16_t late_offset;
  int8_t gain;
  uint32_t shift;
  uint16_t low;
  uint16_t high;
};
static_assert(sizeof(linearclip_params) == 24);

// Later fields, which only some variants read.
constexpr size_t kRatioOffset = 24;       // a float
constexpr size_t kScaleOffset = 40;       // a PackedScale
constexpr size_t kZerosOffset = 44;       // a ZeroPair
constexpr size_t kZeroFactorOffset = 48;  // a word, if the record is that long

// Between 16-bit tensors the plain op does not round the product in odd columns, or at odd indexes if both are flat.
enum class Rounding { kEvenOnly, kAll };

void trace(int line, const char* name, const Tensor& in) {
  KIVRA_DEBUG("linearclip", line, "%s execute... dims=%s\n", name, dims_text(in).c_str());
}

void trace(int line, const char* name, const Tensor& out, const Tensor& in, const Tensor& parameters) {
  trace(line, name, in);
  KIVRA_DEBUG("linearclip", line + 2, "ins=%p,%p out=%p\n", address_of(in), address_of(parameters), address_of(out));
}

template <typename Out, typename In>
auto map_for(const linearclip_params& record, Rounding rounding, const TensorOf<Out>& out, const TensorOf<In>& in) {
  const auto multiplier = static_cast<int16_t>(record.multiplier), offset = static_cast<int16_t>(record.offset);
  const int shift = saturate_cast<int>(record.shift);
  if constexpr (sizeof(Out) == 1 && sizeof(In) == 1) {
    return RescaleToBytes{offset,
                          record.gain,
                          multiplier,
                          record.late_offset,
                          shift,
                          static_cast<uint8_t>(record.low),
                          saturate_cast<uint8_t>(record.high)};
  } else if constexpr (sizeof(Out) == 1) {
    return RescaleToBytes::of_words(multiplier, offset, shift, record.low, record.high);
  } else if constexpr (sizeof(In) == 1) {
    return RescaleBytesToWords{record.gain, static_cast<uint16_t>(multiplier), record.offset, shift, record.low,
                               record.high};
  } else {
    // Lanes follow the blocks of the output, or else those of the input, where padding can put odd columns first.
    const bool starts_odd = (out.is_flat() ? in.pad(kWidth) : out.pad(kWidth)) % 2 != 0;
    const bool rounds_all = rounding == Rounding::kAll;
    return RescaleWords{record.multiplier,         record.offset,           record.low, record.high,
                        rounds_all || !starts_odd, rounds_all || starts_odd};
  }
}

template <typename Out, typename In>
GraphStatus apply_record(TensorOf<Out>& out, const TensorOf<In>& in, const Tensor& parameters, Rounding rounding,
                         OsS slice) {
  const bool widens_flat = in.is_flat() && sizeof(Out) > sizeof(In);
  if (!starts_at_block(in) || in.is_flat() != out.is_flat() || widens_flat) trace(111, "linearclip_tile", in);
  return map_runs(out, in, map_for(read_record<linearclip_params>(parameters), rounding, out, in), slice);
}

template <typename Out, typename In, Rounding kRounding = Rounding::kEvenOnly>
GraphStatus linear_clip(TensorOf<Out>& out, const TensorOf<In>& in, const Tensor& parameters, OsS slice) {
  trace(300, "linearclip_exec", out, in, parameters);
  return apply_record(out, in, parameters, kRounding, slice);
}

// ---- Cheaper special cases

template <typename Code>
GraphStatus requantize_unclipped(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& parameters, OsS slice) {
  if (!starts_at_block(in)) trace(227, "linearclip_tile", in);
  const auto scale = read_record<PackedScale>(parameters, kScaleOffset);
  const auto zeros = read_record<ZeroPair>(parameters, kZerosOffset);
  if constexpr (sizeof(Code) == 1) {
    return map_runs(out, in, RescaleToBytes::of(scale, zeros), slice);
  } else {
    const bool has_factor = parameters.dim(kDepth) > kZeroFactorOffset / sizeof(int32_t);
    const int32_t zero_factor = has_factor ? read_record<int32_t>(parameters, kZeroFactorOffset) : 1;
    return map_runs(out, in, RequantizeWords{scale, zeros, zero_factor}, slice);
  }
}

// For inputs that do not start at a block, the record must describe the same conversion.
template <typename Out, typename In, int kExtraBits>
GraphStatus change_width(TensorOf<Out>& out, const TensorOf<In>& in, const Tensor& parameters, OsS slice) {
  if (!starts_at_block(in)) return apply_record(out, in, parameters, Rounding::kEvenOnly, slice);
  if (kExtraBits == 0) trace(663, "linearclip_same_quant_exec", out, in, parameters);
  if (kExtraBits != 0 && !in.is_flat()) trace(738, "linearclip_256_exec", out, in, parameters);
  return map_runs(out, in, ChangeWidth{kExtraBits}, slice);
}

// ---- For quantizations that a patch may make equal

// Equal encodings are copied whatever the record says, since a patch may have made them equal after the record was
// written. Otherwise the record must describe an identity: a ratio near 1, no offset, and no clamp. Between 8-bit
// codes its offset word holds the input's zero alone, so the zeros of the two tensors must agree as well.
bool is_identity(const Tensor& out, const Tensor& in, const Tensor& parameters) {
  if (same_encoding(out, in)) return true;
  const bool bytes = in.element_bytes() == 1;
  const double tolerance = bytes ? 1.0 / 256 : 1.52587e-05;
  const auto record = read_record<linearclip_params>(parameters);
  const bool clamps = record.low != 0 || record.high < (bytes ? UINT8_MAX : UINT16_MAX);
  return record.offset == 0 && !clamps && (!bytes || out.interface_offset() == in.interface_offset()) &&
         std::abs(read_record<float>(parameters, kRatioOffset) - 1) < tolerance;
}

bool is_in_place(const Tensor& out, const Tensor& in) {
  return out.shape() == in.shape() && std::ranges::equal(out.blocks(), in.blocks());
}

template <typename Code, Rounding kRounding = Rounding::kEvenOnly>
GraphStatus linearclip_updateable(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& parameters, OsS slice) {
  if (is_identity(out, in, parameters)) {
    if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
    if (is_first_slice(slice) && !is_in_place(out, in)) copy(out, in);
  } else if (failed(linear_clip<Code, Code, kRounding>(out, in, parameters, slice))) {
    return KIVRA_FAIL(GraphStatus::Failed, "linearclip", 1272, "Fatal error in linearclip_updateable function\n");
  }
  return GraphStatus::Ok;
}

using op_flags::kExtra;
using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<linear_clip<uint8_t, uint8_t>>, {"linearclip@{f,F,c,C}B*2.fi"}, kVector},
    {op<linear_clip<uint16_t, uint8_t>>, {"linearclip@{f,F,c,C}H.$1B.fi"}, kVector},
    {op<linear_clip<uint8_t, uint16_t>>, {"linearclip@{f,F,c,C}B.$1H.fi"}, kVector},
    {op<linear_clip<uint16_t, uint16_t>>, {"linearclip@{f,c}H.{f,c}H.fi", "linearclip@{F,C}H.{F,C}H.fi"}, kVector},
    {op<linear_clip<uint16_t, uint16_t, Rounding::kAll>>,
     {"linearclip^010@{f,c}H.{f,c}H.fi", "linearclip^010@{F,C}H.{F,C}H.fi", "linearclip@{w,W}1H*2.fi"},
     kVector},

    {op<requantize_unclipped<uint8_t>>, {"linearclip_simple_rq@{c,C}B*2.fi"}, kVector},
    {op<requantize_unclipped<uint16_t>>, {"linearclip_simple_rq@{c,C,w1,W1}H*2.fi"}, kVector},
    {op<change_width<uint16_t, uint8_t, 0>>, {"linearclip_same@{c,C}H.$1B.fi"}, kVector},
    {op<change_width<uint8_t, uint16_t, 0>>, {"linearclip_same@{c,C}B.$1H.fi"}, kVector},
    {op<change_width<uint16_t, uint8_t, 8>>, {"linearclip_256@{f,F,c,C}H.$1B.fi"}, kVector},
    {op<change_width<uint8_t, uint16_t, 8>>, {"linearclip_256@{cB.cH,CB.CH,cB.w1H,CB.W1H}.fi"}, kVector},

    {op<linearclip_updateable<uint8_t>>, {"linearclip_updateable@{f,F,c,C}B*2.fi"}, kVector | kExtra},
    {op<linearclip_updateable<uint16_t>>, {"linearclip_updateable@{f,F,c,C}H*2.fi"}, kVector | kExtra},
    {op<linearclip_updateable<uint16_t, Rounding::kAll>>,
     {"linearclip_updateable^010@{f,F,c,C}H*2.fi"},
     kVector | kExtra},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
