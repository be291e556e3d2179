/*
 * Groups pools into large allocations in a first pass, then makes each allocation when the first
 * of its pools asks for a buffer.
 */
#include "graph/memory/buffer_plan.h"

#include <algorithm>

#include "platform/align.h"
#include "platform/log.h"

namespace fa {

size_t BufferPlan::roundup_buffer_size(size_t bytes) {
  constexpr size_t kMegabyte = size_t{1} << 20;
  return bytes < 30 * kMegabyte ? bytes : std::max(32 * kMegabyte, kivra::round_up(bytes, kMegabyte));
}

void BufferPlan::add_pool(uint32_t pool_id, size_t bytes) {
  if (bytes > limit_) {
    KIVRA_ERROR("runtime_alloc", 205, "Runtime observes an alloc_size %zu KB > buffer_limit %zu KB\n",
                kivra::ceil_div(bytes, 1024), limit_ / 1024);
  }
  if (!allocations_.empty()) {
    size_t& total = allocations_.back().bytes;
    if (total + bytes < limit_) {
      total += bytes;
      return;
    }
    // Rounded only once closed. With a limit of 100 MB, pools of 40.5, 30 and 50 MB give one
    // allocation of 71 MB and a second that starts at 50.
    total = roundup_buffer_size(total);
  }
  allocations_.push_back({pool_id, bytes});
}

BigBuff& BufferPlan::buffer_for(uint32_t pool_id, kivra::Allocator& allocator) {
  if (next_allocation_ < allocations_.size() && allocations_[next_allocation_].first_pool <= pool_id) {
    current_ = allocator.allocate_buffer(allocations_[next_allocation_++].bytes);
  }
  // Returned by reference, so that carving a pool from it moves the start for the next one.
  return current_;
}

}  // namespace fa
