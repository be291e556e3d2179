// The op of every variant that has fixed numbers of operands. Its run-list entry calls the variant's function directly.
#pragma once

#include "ops_framework/bound_variant.h"
#include "ops_framework/op.h"
#include "ops_framework/operands.h"

namespace kivra {

class TypicalOp : public Op {
 public:
  TypicalOp(Deserz& reader, const BoundVariant& variant);

  GraphStatus execute(GraphHandle& graph, OsS slice) const override;
  CompiledOp compile(GraphHandle& graph) const override;
  const void* execute_address() const override;

  OperandCounts num_inputs_outputs() const override { return variant_.fixed_counts(); }
  const Tensor* get_input_output(uint32_t index, bool input) const override;
  uint32_t flags() const override { return variant_.flags(); }

  bool is_valid() const override { return true; }
  bool set_input(uint32_t index, const Tensor* tensor) override;
  bool swap_output(uint32_t index, Tensor*& tensor) override;
  GraphStatus allocate(GraphHandle& graph) override;

 protected:
  const BoundVariant& variant_;
  mutable Operands operands_;  // Compiling sets the plan.
};

// A typical op whose function works from a plan, which is made once and not on every execution.
class TypicalOpWithCompiler final : public TypicalOp {
 public:
  TypicalOpWithCompiler(Deserz& reader, const BoundVariant& variant);

  GraphStatus execute(GraphHandle& graph, OsS slice) const override;
  CompiledOp compile(GraphHandle& graph) const override;
  CompiledOp compile_sliced(GraphHandle& graph, uint32_t slice_count) const override;
  bool check_constraint_for_recompile(GraphHandle& graph) const override { return !graph.in_deferred_compile_pass(); }

 private:
  OsS slices() const { return OsS(0, slice_count_); }
  // Apart from `execute`, so that the kept plan's path stays a jump to the function.
  GraphStatus execute_with_own_plan(GraphHandle& graph, OsS slice) const;
  // The run lists' entry: `execute` without the virtual call, since a run list calls it for every execution.
  static GraphStatus run_entry(const void* op, GraphHandle& graph, OsS slice);

  void* plan_room_;
  mutable uint32_t slice_count_ = 1;  // A recompilation plans for as many slices as the first compilation.
};

}  // namespace kivra
