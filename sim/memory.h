// Caches, physical addresses and the heap. Caches are coherent here, so their maintenance only orders accesses.
#pragma once

#include <cstddef>
#include <cstdint>

enum tuvro_cache_operation_t { TUVRO_CACHE_INVALIDATE = 1, TUVRO_CACHE_CLEAN_INVALIDATE = 2 };
enum tuvro_cache_type_t { TUVRO_DATA_CACHE = 1 };

struct LIRPA_mem_stats_t {
  uint64_t bytes_free;
  uint64_t bytes_used;
};

extern "C" {

int tuvro_mem_cache_clean(const void* address, size_t size, tuvro_cache_operation_t operation, tuvro_cache_type_t type);
int tuvro_mem_cache_phys_clean(uint64_t address, size_t size, tuvro_cache_operation_t operation);

// 0 for an address that is not mapped.
uint64_t tuvro_lookup_physaddr_64(const void* address);

int LIRPA_mem_get_stats(LIRPA_mem_stats_t* stats);
int LIRPA_mem_set_grow_size(uint64_t minimum, uint64_t maximum);
}

namespace sim {

// The minimum that was last set.
uint64_t heap_grow_size();

// Large, long-lived buffers come from here, on huge pages wherever the kernel offers them, so that a
// walk through many megabytes finds its addresses in the TLB instead of missing it at every 4 KB page. The heap's
// statistics count them. Below kLargeBytes the heap serves better.
inline constexpr size_t kLargeBytes = size_t{2} << 20;

// Null if there is no such memory; the memory starts zeroed. Give it back with the same size.
std::byte* map_large(size_t bytes) noexcept;
void unmap_large(std::byte* memory, size_t bytes) noexcept;

// Asks for huge pages over the whole pages of a mapping that lie in [memory, memory + bytes).
void advise_huge_pages(void* memory, size_t bytes) noexcept;

}  // namespace sim
