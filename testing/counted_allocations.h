// Counts what a test executable allocates, so that a test can show that a steady state allocates nothing. It replaces
// the global operator new, so exactly one source file of an executable includes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/sanitizers.h"

namespace vrek::testing {

inline std::atomic<size_t> allocations = 0;

}  // namespace vrek::testing

// The sanitizers bring an allocator of their own, and the count stays 0 under them.
#if !VREK_ADDRESS_SANITIZER && !VREK_THREAD_SANITIZER
[[gnu::noinline]] void* operator new(size_t size) {
  ++vrek::testing::allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }
#endif
