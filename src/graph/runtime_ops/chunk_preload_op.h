// The place in the main list where the host expects the next stretch of op objects to be fetched into the cache. This
// processor's prefetcher needs no such hint, so the entry only keeps its place in the list and in traces.
#pragma once

#include "ops_framework/op.h"

namespace kivra {

class ChunkPreloadOp final : public MetaOpBase {
 public:
  static constexpr uint32_t kFlags = 0x200000;

  GraphStatus execute(GraphHandle&, OsS) const override { return GraphStatus::Ok; }
  uint32_t flags() const override { return kFlags; }
};

}  // namespace kivra
