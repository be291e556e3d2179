// Ops on tables of 8-bit codes: looking every code of a tensor up in a table, composing two tables, and making the
// table of a division by a constant.
//
// The tables are flat 8-bit tensors of at least 256 elements in lookup order (byte_table.h).

#include "ops/unary/byte_table.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using unary::kTableEntries;

bool holds_table(const Tensor& table) { return table.element_count() >= kTableEntries; }

GraphStatus look_up(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const FlatTensor<uint8_t>& table, OsS slice) {
  if (!holds_table(table)) return GraphStatus::BadParameter;
  const unary::CodeTable plain = unary::in_code_order(table.data());
  const uint8_t* entries = plain.data();
  return map_lanes(
      out, in, [entries](auto codes) { return simd::lookup_bytes<kTableEntries>(entries, codes); }, slice);
}

// The count of elements comes from both tensors, which must agree.
GraphStatus look_up_flat(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in, const FlatTensor<uint8_t>& table,
                         OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return look_up(out, in, table, slice);
}

bool starts_at_block_row(const Tensor& out, const Tensor& in) {
  return out.pad(kHeight) == 0 && in.pad(kWidth) == out.pad(kWidth);
}

// Blocks whose rows or columns lie otherwise than the fast path expects are announced; the result is the same.
GraphStatus look_up_blocks(CroutonTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in,
                           const FlatTensor<uint8_t>& table, OsS slice) {
  if (!same_dims(out, in)) return KIVRA_FAIL(GraphStatus::Failed, "tablegen", 168, "Oops: bad dims for table lookup\n");
  if (!starts_at_block_row(out, in)) {
    KIVRA_WARNING("tablegen", 177, "Oops: bad origin in tablelookup, bailing to tile impl...\n");
  }
  return look_up(out, in, table, slice);
}

// One element at a time, straight from the table in lookup order.
GraphStatus look_up_reference(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const FlatTensor<uint8_t>& table,
                              OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  if (!holds_table(table)) return GraphStatus::BadParameter;
  const uint8_t* entries = table.data();
  return map_elements(
      out, in, [entries](uint8_t code) { return entries[unary::table_position(code)]; }, slice);
}

// A table that maps a code through the first table and then through the second.
GraphStatus merge_tables(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& first,
                         const FlatTensor<uint8_t>& second) {
  if (!holds_table(out)) return GraphStatus::ShapeMismatch;
  if (!holds_table(first) || !holds_table(second)) return GraphStatus::BadParameter;
  const unary::CodeTable once = unary::in_code_order(first.data()), twice = unary::in_code_order(second.data());
  for (uint32_t code = 0; code < kTableEntries; ++code) out.data()[unary::table_position(code)] = twice[once[code]];
  return GraphStatus::Ok;
}

// The table of x / divisor for an input of the given step and zero offset, in the encoding of the table itself. A
// zero divisor gives infinities, which saturate by sign, and 0 / 0 stores code 0.
GraphStatus divisor_table(FlatTensor<uint8_t>& out, const Tensor& divisor, const Tensor& in_step,
                          const Tensor& in_zero) {
  KIVRA_DEBUG("q_div", 354, "===>using q_div table gen implementation\n");
  if (!holds_table(out)) return GraphStatus::ShapeMismatch;
  const float by = scalar<float>(divisor);
  unary::fill_table(out.data(), out.interface(), scalar<float>(in_step), scalar<float>(in_zero),
                    [by](float x) { return x / by; });
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<look_up_flat>, {"TableLookup@{f,F}B*2.fB"}, kVector},
    {op<look_up_blocks>, {"TableLookup_aligned@{c,C}B*2.fB"}, kVector},
    {op<look_up_reference>, {"TableLookup_ref@{f,c}B*2.fB"}, kVector},
    {op<merge_tables>, {"Merge_TableGen@fB*3"}, kVector},
    {op<divisor_table>, {"Div_TableGen_Divisor@fB.t*3"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
