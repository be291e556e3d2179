// Main memory that lives as long as a graph, unless it is given back earlier by the aligned address that was handed
// out. Not locked: only the thread that loads or destroys the graph allocates.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace fa {

// What is left of a large allocation that is being carved from front to back.
using BigBuff = std::span<std::byte>;

}  // namespace fa

namespace kivra {

class Allocator {
 public:
  // Aligns to at least 256 bytes. Carves from `big` if that has room; such memory cannot be freed by itself.
  std::byte* tracked_aligned_alloc(size_t align, size_t size, fa::BigBuff* big = nullptr);
  void tracked_free(const void* memory) noexcept;

  // Empty when there is no such amount of memory in one piece.
  fa::BigBuff allocate_buffer(size_t size);

 private:
  using Storage = std::unique_ptr<std::byte[]>;

  std::map<const void*, Storage> tracked_;
  std::vector<Storage> big_buffers_;
};

}  // namespace kivra
