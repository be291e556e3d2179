#include "ops_framework/variadic_op.h"

#include "ops_framework/operand_record.h"
#include "platform/log.h"

namespace kivra {

VariadicOpBase::VariadicOpBase(Deserz& reader) : operands_(read_counted_operands(reader)) {}

GraphStatus VariadicOpBase::allocate(GraphHandle&) {
  return KIVRA_FAIL(GraphStatus::Failed, "variadic_op", 46, "%s function is not supported\n", "allocate");
}

bool VariadicOpBase::check_counts(Deserz& reader, bool allowed) {
  if (!allowed) reader.fail("VariadicOp inputs/outputs mismatch");
  return allowed;
}

OperandCounts VariadicOpBase::counts() const {
  return {static_cast<uint32_t>(operands_.inputs.size()), static_cast<uint32_t>(operands_.outputs.size())};
}

VariadicOp::VariadicOp(Deserz& reader, const BoundVariant& variant) : VariadicOpBase(reader), variant_(variant) {
  if (check_counts(reader, variant.allows(counts()))) reader.after_fixups([this] { variant_.verify(operands_); });
}

GraphStatus VariadicOp::execute(GraphHandle& graph, OsS slice) const {
  const GraphStatus status = variant_.function().run(&operands_, graph, slice);
  if (status == GraphStatus::Failed) KIVRA_ERROR("variadic_op", 471, "Fatal error in call_with_parms function\n");
  return status;
}

const void* VariadicOp::execute_address() const { return reinterpret_cast<const void*>(variant_.function().run); }

}  // namespace kivra
