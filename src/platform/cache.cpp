#include "platform/cache.h"

#include "platform/os_log.h"
#include "sim/memory.h"

namespace kivra {

int os_dcache_cleaninv(const void* address, size_t size) {
  KIVRA_DEBUG(kOsSource, 1021, "Flushing %p\n", address);
  return tuvro_mem_cache_clean(address, size, TUVRO_CACHE_CLEAN_INVALIDATE, TUVRO_DATA_CACHE);
}

int os_dcache_inv(const void* address, size_t size) {
  return tuvro_mem_cache_clean(address, size, TUVRO_CACHE_INVALIDATE, TUVRO_DATA_CACHE);
}

int os_cleang() { return tuvro_mem_cache_phys_clean(0, 0, TUVRO_CACHE_CLEAN_INVALIDATE); }

}  // namespace kivra
