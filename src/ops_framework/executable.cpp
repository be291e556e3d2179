/*
 * Bridges the run lists' plain function pointers to the virtual execute().
 */
#include "ops_framework/executable.h"

namespace kivra {
namespace {

GraphStatus call_execute(const void* executable, GraphHandle& graph, OsS slice) {
  // The pointer must have been stored as an Executable, as compile() does, for this cast to be
  // valid.
  return static_cast<const Executable*>(executable)->execute(graph, slice);
}

}  // namespace

CompiledOp Executable::compile(GraphHandle&) const { return {call_execute, this}; }

const void* Executable::execute_address() const { return reinterpret_cast<const void*>(call_execute); }

GraphStatus Executable::no_op_function(const void*, GraphHandle&, OsS) { return GraphStatus::Ok; }

}  // namespace kivra
