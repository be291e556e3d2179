// A hook through which an op class takes part in making its ops while a graph is prepared. Loading a graph calls none.
#pragma once

#include <cstdint>

#include "ops_framework/op.h"

namespace kivra {

struct OpIoPtrs;

class OpHookBase {
 public:
  virtual GraphStatus pre_output_prep(const OpIoPtrs&, Op&) const { return GraphStatus::NotApplicable; }
  virtual GraphStatus pre_allocate(const OpIoPtrs&, Op&) const { return GraphStatus::NotApplicable; }

 protected:
  ~OpHookBase() = default;
};

// What an op is made from.
struct OpIoPtrs {
  using HookStep = GraphStatus (OpHookBase::*)(const OpIoPtrs&, Op&) const;

  // A step that does nothing succeeds.
  GraphStatus ophook_func(HookStep step, Op& op) const {
    const GraphStatus status = hook ? (hook->*step)(*this, op) : GraphStatus::NotApplicable;
    return status == GraphStatus::NotApplicable ? GraphStatus::Ok : status;
  }

  GraphHandle* graph = nullptr;
  uint64_t id = 0;
  const OpHookBase* hook = nullptr;
};

}  // namespace kivra
