#include "sim/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "sim/optional.h"
#include "sim/status.h"

namespace {

constinit std::atomic<uint64_t> grow_size = 0;

// Every maintenance call updates this word, so what a thread wrote before one is seen after any later one.
constinit std::atomic<uint32_t> cache_operations = 0;

}  // namespace

uint64_t sim::heap_grow_size() { return grow_size; }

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
  *stats = {.bytes_free = heap.fordblks, .bytes_used = heap.uordblks + heap.hblkhd};
  return 0;
}

int LIRPA_mem_set_grow_size(uint64_t minimum, uint64_t maximum) {
  if (minimum > maximum || sim::made_to_fail(__func__)) return LIRPA_ERROR_BAD_ARGUMENT;
  grow_size = minimum;
  return 0;
}
