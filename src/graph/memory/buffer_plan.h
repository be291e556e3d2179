// Main-memory pools are carved from a few large allocations, each serving a run of consecutive pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/memory/allocator.h"

namespace fa {

class BufferPlan {
 public:
  // No allocation exceeds `limit` bytes, unless one pool does.
  explicit BufferPlan(size_t limit) : limit_(limit) {}

  // Pools are first added, then given their buffers, both in the order of their ids. `bytes` includes the slack that
  // aligning the pool takes.
  void add_pool(uint32_t pool_id, size_t bytes);
  BigBuff& buffer_for(uint32_t pool_id, kivra::Allocator& allocator);

  // Sizes just under 32 MB become 32 MB, and larger ones whole megabytes.
  static size_t roundup_buffer_size(size_t bytes);

 private:
  struct Allocation {
    uint32_t first_pool;
    size_t bytes;
  };

  size_t limit_;
  std::vector<Allocation> allocations_;
  size_t next_allocation_ = 0;
  BigBuff current_;
};

}  // namespace fa
