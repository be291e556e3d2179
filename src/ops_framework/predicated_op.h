// A wrapper that runs an op or skips it, by a byte of graph memory that an earlier op of the same execution wrote.
#pragma once

#include <cstdint>

#include "ops_framework/op.h"

namespace kivra {

class PredicatedOp final : public MetaOpBase {
 public:
  // With `sense` set the op runs when the byte is not zero, otherwise when it is. The caller has checked that
  // `predicate` lies in the graph's memory.
  PredicatedOp(const Op& wrapped, const uint8_t* predicate, bool sense)
      : wrapped_(wrapped), predicate_(predicate), sense_(sense) {}

  GraphStatus execute(GraphHandle& graph, OsS slice) const override;
  CompiledOp compile(GraphHandle& graph) const override;

 private:
  static GraphStatus run_or_skip(const void* self, GraphHandle& graph, OsS slice);

  const Op& wrapped_;
  const uint8_t* predicate_;
  bool sense_;
  mutable CompiledOp compiled_;
};

}  // namespace kivra
