// Quantized sums and differences. Most variants take their multipliers from a record that the host has prepared; the
// flat, compiled and weighted ones derive them from the quantization of their operands, and so follow a patch.

#include <bit>
#include <optional>

#include "kernels/elementwise/float_order.h"
#include "kernels/elementwise/sum.h"
#include "ops/arithmetic/binary_record.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// ---- With a prepared record

struct AddSubParams8 {
  BinaryRecordHeader header;
  // Not part of sum(): the prepared multipliers are used as they stand. add_flat reads this flag
  // when it derives its own multipliers, and turns it into a second weight of -1.
  uint8_t subtracts;
  int16_t multipliers[2];  // repeated in the split form below
  int16_t offset;
  int16_t shift;
  // Each multiplier is split into a signed high byte and an unsigned low byte: -300 is high -2 and
  // low 212, as -2 * 256 + 212 = -300.
  uint8_t low[2];
  int8_t high[2];

  Sum8 sum() const { return {{high[0], low[0]}, {high[1], low[1]}, offset, shift}; }
};
// The record is read as the host laid it out, so fields must keep their order and width. The 18
// bytes include one of padding after `subtracts`, which aligns the multipliers.
static_assert(sizeof(AddSubParams8) == 18);

struct AddSubParams16 {
  BinaryRecordHeader header;
  uint8_t subtracts;
  uint16_t multipliers[2];
  int32_t offset;
  uint16_t second_mask;
  int16_t shift;

  Sum16 sum() const { return {multipliers[0], multipliers[1], offset, shift, 0, second_mask}; }
};
// Two gaps count here: one byte after `subtracts` and two before `offset`, which starts at byte
// 12.
static_assert(sizeof(AddSubParams16) == 20);

struct AddSubParamsI16 {
  BinaryRecordHeader header;
  uint32_t unused[2];
  int16_t shift;
  // The alignment moves this pair from byte 14 to byte 16; without it the second pair would be
  // read from the wrong place too.
  alignas(4) int16_t first_multipliers[2];  // for even and for odd columns
  int16_t second_multipliers[2];

  SignedSum16 sum(size_t parity) const { return {first_multipliers[parity], second_multipliers[parity], shift}; }
};
static_assert(sizeof(AddSubParamsI16) == 24);

template <typename Code>
using AddSubParams = std::conditional_t<sizeof(Code) == 1, AddSubParams8, AddSubParams16>;

template <typename Code>
GraphStatus add_prepared(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b,
                         const Tensor& parameters, OsS slice) {
  // The arithmetic comes from the record alone. The quantization of the operands is not consulted,
  // so a change to it after the record was made has no effect here.
  return map_runs(out, std::tie(a, b), read_record<AddSubParams<Code>>(parameters).sum(), slice);
}

GraphStatus add_constant(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& a, const TensorOf<uint16_t>& b,
                         const Tensor& parameters, OsS slice) {
  const auto record = read_record<AddSubParams16>(parameters);
  // A flagged second input of depth 1 shrinks to its first element, which is then broadcast over
  // the whole output; otherwise the input is taken in full.
  const auto addend = record.header.constant_or_all(b);
  return map_runs(out, std::tie(a, addend), record.sum(), slice);
}

GraphStatus add_signed(TensorOf<int16_t>& out, const TensorOf<int16_t>& a, const TensorOf<int16_t>& b,
                       const Tensor& parameters, OsS slice) {
  const auto record = read_record<AddSubParamsI16>(parameters);
  // One pass is enough when even and odd columns have the same arithmetic, or when there is no odd
  // column at all.
  if (record.sum(0) == record.sum(1) || out.dim(kWidth) < 2) return map_runs(out, std::tie(a, b), record.sum(0), slice);

  const Index4 sizes = sizes_of(out);
  // Checked before the windows are cut, since those are laid over the operands as already
  // broadcast to the output's sizes.
  if (!Region(a).broadcasts_to(sizes) || !Region(b).broadcasts_to(sizes)) return GraphStatus::ShapeMismatch;
  const auto add_columns = [&](int parity) {
    const auto columns = [&](const Region& all) {
      // Broadcasting comes before the window, so that an operand one column wide also has odd
      // columns to give. The window starts at column `parity` and takes every second one: a width
      // of 5 gives (5 + 1) / 2 = 3 even columns and 5 / 2 = 2 odd ones.
      return all.broadcast_to(sizes).window({0, 0, parity, 0}, sizes.with(kWidth, (sizes.width + 1 - parity) / 2),
                                            {1, 1, 2, 1});
    };
    const View<const int16_t> x = columns(a), y = columns(b);
    return map_runs(View<int16_t>(columns(out)), std::tie(x, y), record.sum(parity), slice);
  };
  // The passes write disjoint columns of the output. If the even one fails, its status is returned
  // and the odd one does not run.
  const GraphStatus status = add_columns(0);
  return failed(status) ? status : add_columns(1);
}

// ---- From the operands' quantization

SumTerm term_of(const Tensor& in, const Tensor& out, float weight = 1) {
  // The ratio is the number of output steps that one input step is worth. An input step of 0.02
  // with weight -1 and an output step of 0.04 give -0.5, so a subtraction is simply a negative
  // ratio.
  return {in.interface_scale() * weight * out.interface_scale_recip(), in.interface_offset()};
}

// Empty when the multipliers cannot hold the ratios; callers must test the result before use.
std::optional<Sum8> derive_sum8(const Tensor& out, const Tensor& a, const Tensor& b, float a_weight, float b_weight) {
  return Sum8::of(term_of(a, out, a_weight), term_of(b, out, b_weight), out.interface_offset());
}

// Taken without weights, so the result is the same for a sum and a difference.
float larger_ratio(const Tensor& out, const Tensor& a, const Tensor& b) {
  return max_number(term_of(a, out).ratio, term_of(b, out).ratio);
}

std::optional<Sum16> derive_sum16(const Tensor& out, const Tensor& a, const Tensor& b, bool subtracts) {
  constexpr uint32_t kHalfMultiplierUnit = 256;
  // Adding to the bit pattern of a positive float moves it up by that many representable values,
  // and a carry into the exponent still gives the next larger float. A ratio of 1 becomes 1 + 256
  // / 2^23, about 1.00003.
  const float ceiling = std::bit_cast<float>(std::bit_cast<uint32_t>(larger_ratio(out, a, b)) + kHalfMultiplierUnit);
  return Sum16::of(term_of(a, out), term_of(b, out), out.interface_offset(), ceiling, subtracts);
}

// Ratios that the multipliers cannot hold are left to floats.
template <typename Code, typename Sum>
GraphStatus add_derived(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b,
                        const std::optional<Sum>& sum, float a_weight, float b_weight, OsS slice) {
  // Both branches must describe the same operation: the weights passed here have to be those that
  // `sum` was derived from, or the result would change with the path taken.
  if (sum) return map_runs(out, std::tie(a, b), *sum, slice);
  const auto weighted_sum = [=](float x, float y) { return a_weight * x + b_weight * y; };
  return map_reals(out, std::tie(a, b), weighted_sum, slice);
}

// Logs and nothing more; the fallback itself happens in add_derived, which sees the same empty
// sum. The source name and line given to the log are fixed literals and do not follow this file.
void warn_of_large_ratio(const char* source, int line) {
  KIVRA_WARNING(source, line, "Oops: scale for add/sub is too large, trying to bail...\n");
}

void check_scaling_range(const Tensor& out, const Tensor& a, const Tensor& b, const char* source, int line) {
  // Reports when the coarser input step exceeds 8192 output steps, for example 1.0 against 0.0001.
  // It returns no status, so the caller carries on with the sum.
  if (max_number(a.interface_scale(), b.interface_scale()) * 0x1p-13f > out.interface_scale()) {
    KIVRA_ERROR(source, line, "add or sub q16 out of scaling range\n");
  }
}

GraphStatus quantized_addsub_flat_u8(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                                     float a_weight, float b_weight, OsS slice) {
  const auto sum = derive_sum8(out, a, b, a_weight, b_weight);
  if (!sum) warn_of_large_ratio("q_elementwise", 84);
  return add_derived(out, a, b, sum, a_weight, b_weight, slice);
}

GraphStatus quantized_addsub_flat_u16(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& a, const TensorOf<uint16_t>& b,
                                      bool subtracts, OsS slice) {
  check_scaling_range(out, a, b, "q_elementwise", 103);
  return add_derived(out, a, b, derive_sum16(out, a, b, subtracts), 1, subtracts ? -1 : 1, slice);
}

template <typename Code>
GraphStatus add_flat(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, const Tensor& parameters,
                     OsS slice) {
  const auto record = read_record<AddSubParams<Code>>(parameters);
  // With a broadcast flag set, the record's prepared multipliers are used. Otherwise only its
  // `subtracts` flag counts, and the multipliers are derived afresh from the operands.
  if (record.header.broadcasts()) return map_runs(out, std::tie(a, b), record.sum(), slice);
  if constexpr (sizeof(Code) == 1) {
    return quantized_addsub_flat_u8(out, a, b, 1, record.subtracts ? -1 : 1, slice);
  } else {
    return quantized_addsub_flat_u16(out, a, b, record.subtracts, slice);
  }
}

// Whether corresponding elements have the same places in their blocks.
bool share_origin(const Tensor& out, const Tensor& a, const Tensor& b) {
  for (size_t axis = kHeight; axis <= kDepth; ++axis) {
    // Pads are compared modulo the block size: with blocks of 8, pads of 3 and 11 are the same
    // place, while 0 and 3 are not. The batch axis is left out of the loop.
    const auto place = [&](const Tensor& tensor) { return tensor.pad(axis) % out.layout().block[axis]; };
    if (place(a) != place(out) || place(b) != place(out)) return false;
  }
  return true;
}

void trace_blocked_sum(const Tensor& out, float a_weight, float b_weight) {
  KIVRA_DEBUG("elementwise", 217, "Elementwise WeightedSum Add! a_weight=%f b_weight=%f out=%s\n", a_weight, b_weight,
              dims_text(out).c_str());
}

void warn_of_bad_origin(int line) { KIVRA_WARNING("elementwise", line, "Oops: bad origin, bailing to tile impl...\n"); }

GraphStatus sorvik_add_weighted(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                                float a_weight, float b_weight, OsS slice) {
  trace_blocked_sum(out, a_weight, b_weight);
  const auto sum = derive_sum8(out, a, b, a_weight, b_weight);
  if (!sum) warn_of_large_ratio("elementwise", 248);
  // The place in the block affects only the log here; the same integer sum runs either way. An
  // empty sum has already been warned of, so at most one of the two warnings appears.
  if (sum && !share_origin(out, a, b)) warn_of_bad_origin(265);
  return add_derived(out, a, b, sum, a_weight, b_weight, slice);
}

GraphStatus sorvik_wsum(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                        const Tensor& a_weight, const Tensor& b_weight, OsS slice) {
  // The two functions need identical signatures, or the conditional expression would have no
  // common type.
  const auto add = out.is_flat() ? quantized_addsub_flat_u8 : sorvik_add_weighted;
  return add(out, a, b, scalar<float>(a_weight), scalar<float>(b_weight), slice);
}

// ---- With a compile step, which plans nothing for operands that the execution has to warn of

std::optional<Sum8> plan_sum8(Tensor& out, const Tensor& a, const Tensor& b) {
  // An empty plan can mean a differing origin or a ratio that does not fit. The execution does not
  // learn which, and works it out again to give the matching warning.
  return share_origin(out, a, b) ? derive_sum8(out, a, b, 1, 1) : std::nullopt;
}

std::optional<Sum16> plan_sum16(Tensor& out, const Tensor& a, const Tensor& b) {
  // This margin is a little wider than the step that derive_sum16 adds to the ratio (1.00004
  // against about 1.00003 for a ratio of 1), so planned and unplanned sums are derived from
  // different ceilings.
  constexpr float kMargin = 1.00004f;
  const float ceiling = larger_ratio(out, a, b) * kMargin;
  return share_origin(out, a, b) ? Sum16::of(term_of(a, out), term_of(b, out), out.interface_offset(), ceiling)
                                 : std::nullopt;
}

GraphStatus add_compiled8(const std::optional<Sum8>& plan, TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a,
                          const TensorOf<uint8_t>& b, OsS slice) {
  // Without a plan the sum is derived again with weights of 1, so operands that merely differ in
  // origin still get integer arithmetic.
  return plan ? map_runs(out, std::tie(a, b), *plan, slice) : sorvik_add_weighted(out, a, b, 1, 1, slice);
}

GraphStatus add_compiled16(const std::optional<Sum16>& plan, TensorOf<uint16_t>& out, const TensorOf<uint16_t>& a,
                           const TensorOf<uint16_t>& b, OsS slice) {
  // A plan skips the trace and the range check below; these belong to the unplanned path only.
  if (plan) return map_runs(out, std::tie(a, b), *plan, slice);
  trace_blocked_sum(out, 1, 1);
  check_scaling_range(out, a, b, "elementwise", 277);
  if (!share_origin(out, a, b)) warn_of_bad_origin(294);
  return add_derived(out, a, b, derive_sum16(out, a, b, false), 1, 1, slice);
}

using op_flags::kExtra;
using op_flags::kVector;

// A compiled entry pairs an execution function with its planner, and the planner's return type
// must be the execution's first parameter.
constexpr OpVariant kVariants[] = {
    {op<add_prepared<uint8_t>>,
     {"addsub_op@{fB*3,FB.fB.FB,FB*2.fB,FB*2.CB}.fi", "addsub_op@{cB*3,cB.fB.cB,cB*2.fB}.fi",
      "addsub_op@CB*2.{CB,cB,FB,fB}.fi", "addsub_op@CB.{cB,fB}.CB.fi"},
     kVector},
    {op<add_prepared<uint16_t>>,
     {"addsub_op@{fH*3,FH.fH.FH}.fi", "addsub_op{,^010}@{cH*3,CH*3,CH*2.cH}.fi", "addsub_op@{cH.fH.cH,CH*2.FH}.fi",
      "addsub_op@CH.{cH,FH,fH}.CH.fi"},
     kVector},
    {op<add_constant>, {"addsub_op@{cH*2.fH,CH*2.fH,CH.cH.FH}.fi"}, kVector},
    {op<add_signed>, {"addsub_op@{fh*3,Fh*3,Fh*2.fh,Fh.fh.Fh}.fi"}, kVector},
    {op<add_flat<uint8_t>>, {"addsub_op_flat@{fB*3,FB*3,FB*2.fB,FB.fB.FB}.fi"}, kVector},
    {op<add_flat<uint16_t>>, {"addsub_op_flat@{fH*3,FH*3,FH*2.fH}.fi", "addsub_op_flat.tile@FH*3.fi"}, kVector},
    {op<sorvik_wsum>, {"WeightedSum@{f,F,c,C}B*3.t*2"}, kVector},
    {compiled_op<add_compiled8, plan_sum8>, {"Add@cB*3", "Add.tcm@CB*3"}, kVector},
    {compiled_op<add_compiled16, plan_sum16>, {"Add.tcm@CH*3"}, kVector | kExtra},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
