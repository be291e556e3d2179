#include "ops_framework/variadic_op.h"

#include "ops_framework/compressed_operands.h"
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
  if (variant.function().planner) plan_room_ = variant.function().planner->make_room(reader.crate());
}

GraphStatus VariadicOp::run(const Operands& operands, GraphHandle& graph, OsS slice) const {
  const GraphStatus status = variant_.function().run(&operands, graph, slice);
  if (status == GraphStatus::Failed) KIVRA_ERROR("variadic_op", 471, "Fatal error in call_with_parms function\n");
  return status;
}

// Without a kept plan, each execution makes one of its own.
GraphStatus VariadicOp::execute(GraphHandle& graph, OsS slice) const {
  const OpPlanner* planner = variant_.function().planner;
  if (!planner || plan_) {
    Operands operands = operands_;
    operands.plan = plan_;
    return run(operands, graph, slice);
  }
  Crate scratch;
  Operands operands = operands_;
  operands.plan = planner->plan(planner->make_room(scratch), operands, graph, OsS(0, 1));
  return run(operands, graph, slice);
}

CompiledOp VariadicOp::compile(GraphHandle& graph) const {
  if (const OpPlanner* planner = variant_.function().planner) {
    try {
      plan_ =
          has_compressed_operand(operands_, graph) ? nullptr : planner->plan(plan_room_, operands_, graph, OsS(0, 1));
    } catch (...) {
      plan_ = nullptr;  // Compiling cannot fail. The execution meets the same exception, and does.
    }
    graph.mark_for_recompile(*this);
  }
  return Executable::compile(graph);
}

bool VariadicOp::check_constraint_for_recompile(GraphHandle& graph) const {
  return !variant_.function().planner || !graph.in_deferred_compile_pass();
}

const void* VariadicOp::execute_address() const { return reinterpret_cast<const void*>(variant_.function().run); }

}  // namespace kivra
