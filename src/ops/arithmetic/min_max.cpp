// The smaller or the larger of two quantized tensors: across quantizations by a prepared record, or of the bare codes.

#include "kernels/elementwise/rescale.h"
#include "ops/arithmetic/binary_record.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

// Picks the smaller or larger of two quantized tensors, element by element. In the record form,
// choose reads the last operand as one of the structs below, whose choice() arranges the numbers
// into a rule for map_runs. The other form, choose_code, needs no record and compares the codes
// directly.
struct MinMaxParams8 {
  struct Input {
    int8_t gain;
    uint8_t shift;
    int16_t start;
    int16_t multiplier;
    int16_t offset;

    // The record's field order differs from the order RescaleToBytes takes, and the values are
    // matched by position, so keep both orders in mind when editing.
    RescaleToBytes map() const { return {start, gain, multiplier, offset, shift}; }
  };

  BinaryRecordHeader header;
  uint16_t unused;
  Input inputs[2];
  uint8_t keeps_minimum;

  // Any nonzero flag keeps the minimum; 0 keeps the maximum.
  MinMax8 choice() const { return {inputs[0].map(), inputs[1].map(), keeps_minimum != 0}; }
};
// The inputs start at byte 6 and the flag sits at byte 22, followed by one byte of padding.
static_assert(sizeof(MinMaxParams8) == 24);

struct MinMaxParams16 {
  struct Input {
    int32_t multiplier;
    int32_t offset;
  };

  BinaryRecordHeader header;
  uint32_t unused;
  Input inputs[2];
  int16_t weights[2];
  int32_t first_lead;

  MinMax16::Side side(size_t i) const { return {weights[i], inputs[i].multiplier, inputs[i].offset}; }
  // No flag is passed here, unlike in the 8-bit record: whether the minimum or the maximum results
  // depends on the record's numbers alone.
  MinMax16 choice() const { return {side(0), side(1), first_lead}; }
};
static_assert(sizeof(MinMaxParams16) == 32);

template <typename Code, typename Record>
GraphStatus choose(TensorOf<Code>& out, const TensorOf<Code>& a, const TensorOf<Code>& b, const Tensor& parameters,
                   OsS slice) {
  return map_runs(out, std::tie(a, b), read_record<Record>(parameters).choice(), slice);
}

// Codes are neither rescaled nor shifted, so the result is the true minimum or maximum only if
// both inputs and the output share one step and zero.
template <bool kKeepsMinimum>
GraphStatus choose_code(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b, OsS slice) {
  const auto choose = [](auto x, auto y) { return kKeepsMinimum ? simd::Min(x, y) : simd::Max(x, y); };
  return map_lanes(out, std::tie(a, b), choose, slice);
}

using op_flags::kExtra;
using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<choose<uint8_t, MinMaxParams8>>,
     {"minimax_op@{f,F,c,C}B*3.fi", "minimax_op@{FB*2.fB,FB.fB.FB}.fi", "minimax_op_tile@{f,F}B*3.fi"},
     kVector},
    {op<choose<uint16_t, MinMaxParams16>>, {"minimax_op@{f,F,c,C}H*3.fi", "minimax_op@{F,C}H*2.fH.fi"}, kVector},
    {op<choose_code<true>>, {"Minimum_u8_simple@{f,F,c,C}B*3"}, kVector | kExtra},
    {op<choose_code<false>>, {"Maximum_u8_simple@{f,F,c,C}B*3"}, kVector | kExtra},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
