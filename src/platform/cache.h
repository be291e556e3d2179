// Data-cache maintenance, for memory that another processor reads or writes.
#pragma once

#include <cstddef>

namespace kivra {

int os_dcache_cleaninv(const void* address, size_t size);
int os_dcache_inv(const void* address, size_t size);
// Writes the whole cache back.
int os_cleang();

}  // namespace kivra
