#include "ops_framework/predicated_op.h"

#include "platform/log.h"

namespace kivra {

GraphStatus PredicatedOp::execute(GraphHandle&, OsS) const {
  return KIVRA_FAIL(GraphStatus::Failed, "op_predication", 40, "should never be called\n");
}

CompiledOp PredicatedOp::compile(GraphHandle& graph) const {
  compiled_ = wrapped_.compile(graph);
  return {run_or_skip, this};
}

GraphStatus PredicatedOp::run_or_skip(const void* self, GraphHandle& graph, OsS slice) {
  const auto& op = *static_cast<const PredicatedOp*>(self);
  if ((*op.predicate_ != 0) == op.sense_) return op.compiled_(graph, slice);
  KIVRA_DEBUG("op_predication", op.sense_ ? 21 : 26, "Skipping op execution at %p\n",
              reinterpret_cast<const void*>(op.compiled_.function));
  return GraphStatus::Ok;
}

}  // namespace kivra
