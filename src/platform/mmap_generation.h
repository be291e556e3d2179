// The platform has two generations of mapping calls. The second is optional, and used only where both halves exist.
#pragma once

#include "sim/mapping.h"
#include "sim/optional.h"

namespace kivra {

inline bool has_mmap2() { return PLATFORM_OFFERS(LIRPA_mmap2) && PLATFORM_OFFERS(LIRPA_munmap2); }

inline uint32_t newest_mmap(uint32_t size, uint32_t protection, int fd, uint64_t offset) {
  return (has_mmap2() ? LIRPA_mmap2 : LIRPA_mmap)(size, protection, fd, offset);
}

// An address or a size beyond 32 bits names no mapping, and must not be cut down to one that does.
inline int newest_munmap(uint64_t address, uint64_t size) {
  if (address > UINT32_MAX || size > UINT32_MAX) return -1;
  return (has_mmap2() ? LIRPA_munmap2 : LIRPA_munmap)(address, size);
}

}  // namespace kivra
