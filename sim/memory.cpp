#include "sim/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "sim/optional.h"
#include "sim/status.h"

namespace {

constinit std::atomic<uint64_t> grow_size = 0;
constinit std::atomic<uint64_t> large_bytes = 0;  // mapped by map_large

size_t page_span(size_t bytes) {
  const auto page = static_cast<size_t>(getpagesize());
  return (bytes + page - 1) / page * page;
}

// Every maintenance call updates this word, so what a thread wrote before one is seen after any later one.
constinit std::atomic<uint32_t> cache_operations = 0;

}  // namespace

uint64_t sim::heap_grow_size() { return grow_size; }

std::byte* sim::map_large(size_t bytes) noexcept {
  const size_t span = page_span(bytes);
  if (span < bytes || span > SIZE_MAX - kLargeBytes) return nullptr;
  // Map a huge page more than needed, so that the buffer can start on a huge-page boundary, and give back the rest.
  void* const mapped = mmap(nullptr, span + kLargeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kLargeBytes - 1) / kLargeBytes * kLargeBytes;
  if (aligned != start) munmap(mapped, aligned - start);
  if (const size_t tail = start + kLargeBytes - aligned) munmap(reinterpret_cast<void*>(aligned + span), tail);
  auto* const memory = reinterpret_cast<std::byte*>(aligned);
  advise_huge_pages(memory, span);
  large_bytes += span;
  return memory;
}

void sim::unmap_large(std::byte* memory, size_t bytes) noexcept {
  if (memory == nullptr) return;
  munmap(memory, page_span(bytes));
  large_bytes -= page_span(bytes);
}

void sim::advise_huge_pages(void* memory, size_t bytes) noexcept {
  const auto page = static_cast<uintptr_t>(getpagesize());
  const auto first = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
  const auto last = (reinterpret_cast<uintptr_t>(memory) + bytes) / page * page;
  // Without transparent huge pages the advice fails, and the memory stays usable in small pages.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

int tuvro_mem_cache_clean(const void*, size_t, tuvro_cache_operation_t, tuvro_cache_type_t) {
  ++cache_operations;
  return 0;
}

int tuvro_mem_cache_phys_clean(uint64_t, size_t size, tuvro_cache_operation_t operation) {
  return tuvro_mem_cache_clean(nullptr, size, operation, TUVRO_DATA_CACHE);
}

uint64_t tuvro_lookup_physaddr_64(const void* address) {
  const auto position = reinterpret_cast<uintptr_t>(address);
  void* page = reinterpret_cast<void*>(position - position % getpagesize());
  unsigned char resident = 0;
  return mincore(page, 1, &resident) == 0 ? position : 0;
}

int LIRPA_mem_get_stats(LIRPA_mem_stats_t* stats) {
  if (sim::made_to_fail(__func__)) return LIRPA_ERROR_FAILED;
  const struct mallinfo2 heap = mallinfo2();
  *stats = {.bytes_free = heap.fordblks, .bytes_used = heap.uordblks + heap.hblkhd + large_bytes};
  return 0;
}

int LIRPA_mem_set_grow_size(uint64_t minimum, uint64_t maximum) {
  if (minimum > maximum || sim::made_to_fail(__func__)) return LIRPA_ERROR_BAD_ARGUMENT;
  grow_size = minimum;
  return 0;
}
