/*
 * Performs a descriptor's copy on the caller's thread: dmlink chains it, reports it to a watcher
 * if one is set, copies its rows and marks it done.
 */
#include "sim/dma.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

std::mutex watch_mutex;
std::atomic<velkor_dma_watcher> watching = nullptr;
void* watch_context = nullptr;

void report(const velkor_dma_descriptor& descriptor) {
  if (watching.load(std::memory_order_relaxed) == nullptr) return;
  const std::lock_guard lock(watch_mutex);
  // Read again under the lock, since the watcher may have changed since the check above, and so
  // that it matches its context.
  if (const velkor_dma_watcher watcher = watching.load()) watcher(&descriptor, watch_context);
}

void transfer(const velkor_dma_descriptor& descriptor) {
  auto* destination = static_cast<std::byte*>(descriptor.destination);
  const auto* source = static_cast<const std::byte*>(descriptor.source);
  for (size_t row = 0; row < descriptor.rows; ++row) {
    // With a width of 4 and a stride of 16, row 2 starts at byte 32. A row's source and
    // destination may overlap.
    std::memmove(destination + row * descriptor.destination_stride, source + row * descriptor.source_stride,
                 descriptor.width);
  }
}

}  // namespace

void dmlink(velkor_dma_descriptor* tail, velkor_dma_descriptor* next) {
  tail->next = next;
  if (next->width != 0 && next->rows != 0) {
    // An empty transfer skips this check, so its addresses may be null.
    if (next->source == nullptr || next->destination == nullptr) return;
    report(*next);
    transfer(*next);
  }
  next->done = true;
}

// Only a refused descriptor is ever left undone, so whoever has reason to poll has met an error.
uint32_t dmpoll() { return VELKOR_DMA_ERROR; }

void velkor_dma_watch(velkor_dma_watcher watcher, void* context) {
  const std::lock_guard lock(watch_mutex);
  watch_context = context;
  watching = watcher;
}
