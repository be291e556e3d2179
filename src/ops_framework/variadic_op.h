// Ops whose record states how many operands they have.
#pragma once

#include "ops_framework/bound_variant.h"
#include "ops_framework/op.h"
#include "ops_framework/operands.h"

namespace kivra {

// It keeps its operands to itself: to the graph it has none.
class VariadicOpBase : public Op {
 protected:
  explicit VariadicOpBase(Deserz& reader);
  ~VariadicOpBase() = default;

  GraphStatus allocate(GraphHandle& graph) override;

  // Fails the load, and answers false, unless `allowed`.
  static bool check_counts(Deserz& reader, bool allowed);
  OperandCounts counts() const;

  Operands operands_;
};

class VariadicOp final : public VariadicOpBase {
 public:
  VariadicOp(Deserz& reader, const BoundVariant& variant);

  GraphStatus execute(GraphHandle& graph, OsS slice) const override;
  // A function with a compile step gets its plan here, as a typical op's does.
  CompiledOp compile(GraphHandle& graph) const override;
  bool check_constraint_for_recompile(GraphHandle& graph) const override;
  const void* execute_address() const override;
  uint32_t flags() const override { return variant_.flags(); }

 private:
  GraphStatus run(const Operands& operands, GraphHandle& graph, OsS slice) const;

  const BoundVariant& variant_;
  void* plan_room_ = nullptr;
  mutable const void* plan_ = nullptr;
};

}  // namespace kivra
