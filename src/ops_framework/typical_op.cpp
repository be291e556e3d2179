#include "ops_framework/typical_op.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ops_framework/compressed_operands.h"
#include "ops_framework/operand_record.h"
#include "platform/log.h"

namespace kivra {

TypicalOp::TypicalOp(Deserz& reader, const BoundVariant& variant) : variant_(variant) {
  operands_ = read_fixed_operands(reader, variant.fixed_counts());
  reader.after_fixups([this] { variant_.verify(operands_); });
}

GraphStatus TypicalOp::execute(GraphHandle& graph, OsS slice) const {
  return variant_.function().run(&operands_, graph, slice);
}

CompiledOp TypicalOp::compile(GraphHandle&) const { return {variant_.function().run, &operands_}; }

const void* TypicalOp::execute_address() const { return reinterpret_cast<const void*>(variant_.function().run); }

const Tensor* TypicalOp::get_input_output(uint32_t index, bool input) const {
  if (input) return index < operands_.inputs.size() ? operands_.inputs[index] : nullptr;
  return index < operands_.outputs.size() ? operands_.outputs[index] : nullptr;
}

bool TypicalOp::set_input(uint32_t index, const Tensor* tensor) {
  if (index >= operands_.inputs.size()) {
    throw std::out_of_range(operands_.inputs.empty() ? "array<T, 0>::at" : "array::at");
  }
  operands_.inputs[index] = tensor;
  return true;
}

bool TypicalOp::swap_output(uint32_t index, Tensor*& tensor) {
  if (index >= operands_.outputs.size() || (operands_.outputs[index] && tensor)) return false;
  std::swap(operands_.outputs[index], tensor);
  return true;
}

GraphStatus TypicalOp::allocate(GraphHandle&) {
  if (variant_.function().allocate) return variant_.function().allocate();
  if (operands_.outputs.empty()) return GraphStatus::Ok;
  return KIVRA_FAIL(GraphStatus::Failed, "typical_op", 65, "%s function is not supported\n", "do_allocate");
}

TypicalOpWithCompiler::TypicalOpWithCompiler(Deserz& reader, const BoundVariant& variant)
    : TypicalOp(reader, variant), plan_room_(variant.function().planner->make_room(reader.crate())) {}

GraphStatus TypicalOpWithCompiler::execute(GraphHandle& graph, OsS slice) const {
  if (operands_.plan) return TypicalOp::execute(graph, slice);
  return execute_with_own_plan(graph, slice);
}

// Without a kept plan, each execution makes one of its own.
GraphStatus TypicalOpWithCompiler::execute_with_own_plan(GraphHandle& graph, OsS slice) const {
  const OpPlanner& planner = *variant_.function().planner;
  Crate scratch;
  Operands operands = operands_;
  operands.plan = planner.plan(planner.make_room(scratch), operands, graph, slices());
  return variant_.function().run(&operands, graph, slice);
}

GraphStatus TypicalOpWithCompiler::run_entry(const void* op, GraphHandle& graph, OsS slice) {
  return static_cast<const TypicalOpWithCompiler*>(op)->execute(graph, slice);
}

// The entry goes through `execute`, because a recompilation leaves the run lists as they are and may lose the plan.
CompiledOp TypicalOpWithCompiler::compile(GraphHandle& graph) const {
  try {
    const bool can_plan = !has_compressed_operand(operands_, graph);
    operands_.plan = can_plan ? variant_.function().planner->plan(plan_room_, operands_, graph, slices()) : nullptr;
  } catch (...) {
    operands_.plan = nullptr;  // Compiling cannot fail. The execution meets the same exception, and does.
  }
  graph.mark_for_recompile(*this);
  return {run_entry, this};
}

CompiledOp TypicalOpWithCompiler::compile_sliced(GraphHandle& graph, uint32_t slice_count) const {
  slice_count_ = std::max(slice_count, 1u);
  return compile(graph);
}

}  // namespace kivra
