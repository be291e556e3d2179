// With op debugging on, every run-list entry is wrapped in this hook. It runs the op, delays at random if asked to,
// logs what ran and dumps the op's outputs to files.
#pragma once

#include "ops_framework/op.h"

namespace kivra {

struct DebugRecord {
  CompiledOp wrapped;
  const Op* op = nullptr;
  ListType list = ListType::Main;
  OpExtraInfo extra;
};

// An `ExecuteFunction` whose data is a `DebugRecord`.
GraphStatus debug_op_hook(const void* record, GraphHandle& graph, OsS slice);

}  // namespace kivra
